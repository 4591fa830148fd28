#include "sim/parts/led.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Led::Led(Board& board) : board_(board) {
    board.port(pins::LED.port).listen(pins::LED.pin, [this](bool level) {
        if (!level && lit()) ++flashes_;
    });
}

bool Led::lit() const {
    const Gpio& port = board_.port(pins::LED.port);
    PinMode m = port.mode(pins::LED.pin);
    return (m == PinMode::Output || m == PinMode::AltOutput) && !port.level(pins::LED.pin);
}

}  // namespace sim
