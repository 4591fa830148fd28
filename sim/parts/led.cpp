#include "sim/parts/led.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Led::Led(Board& board) : board_(board) {
    board.port(pins::LED.port).listen(pins::LED.pin, [this](bool level) {
        if (!level && lit()) ++flashes_;
        const Cycles now = board_.timeline.now();
        if (was_lit_) lit_total_ += now - since_;
        was_lit_ = lit();
        since_ = now;
    });
}

Cycles Led::lit_time() const {
    return lit_total_ + (was_lit_ ? board_.timeline.now() - since_ : 0);
}

bool Led::lit() const {
    const Gpio& port = board_.port(pins::LED.port);
    PinMode m = port.mode(pins::LED.pin);
    return (m == PinMode::Output || m == PinMode::AltOutput) && !port.level(pins::LED.pin);
}

}  // namespace sim
