#include "sim/parts/led.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Led::Led(Board& board) : board_(board) {
    board.gpioa.listen(2, [this](bool level) {
        if (!level && lit()) ++flashes_;
    });
}

bool Led::lit() const {
    PinMode m = board_.gpioa.mode(2);
    return (m == PinMode::Output || m == PinMode::AltOutput) && !board_.gpioa.level(2);
}

}  // namespace sim
