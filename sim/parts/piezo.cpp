#include "sim/parts/piezo.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

namespace {
constexpr unsigned PIN = pins::PIEZO.pin;
constexpr unsigned TONE_CHANNEL = PIEZO_CHANNEL;  // TIM3's channel on the pin's alternate function
}  // namespace

Piezo::Piezo(Board& board) : board_(board) {
    // The port reports level changes of a plain output; the tone's edges it does not report.
    board.port(pins::PIEZO.port).listen(PIN, [this](bool) {
        if (board_.port(pins::PIEZO.port).mode(PIN) == PinMode::Output) ++clicks_;
    });
}

bool Piezo::tone() const {
    return board_.port(pins::PIEZO.port).mode(PIN) == PinMode::AltOutput &&
           board_.tim3.sounding(TONE_CHANNEL);
}

}  // namespace sim
