#include "sim/parts/piezo.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

namespace {
constexpr unsigned PIN = 7;
constexpr unsigned TONE_CHANNEL = 2;  // TIM3_CH2 is PA7's alternate function
}  // namespace

Piezo::Piezo(Board& board) : board_(board) {
    // The port reports level changes of a plain output; the tone's edges it does not report.
    board.gpioa.listen(PIN, [this](bool) {
        if (board_.gpioa.mode(PIN) == PinMode::Output) ++clicks_;
    });
}

bool Piezo::tone() const {
    return board_.gpioa.mode(PIN) == PinMode::AltOutput && board_.tim3.sounding(TONE_CHANNEL);
}

}  // namespace sim
