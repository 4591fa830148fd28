#include "sim/mcu/flash.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Flash::Flash(Board& board) : board_(board) {
    board.bus.map(0x4002'2000, 0x400, *this, "FLASH");
}

std::uint32_t Flash::read(std::uint32_t off, unsigned) {
    if ((off & ~3u) == 0) {
        // PRFTBS (bit 5) follows PRFTBE (bit 4).
        return (acr_ & 0x1Fu) | ((acr_ & 0x10u) << 1);
    }
    board_.report_fault("FLASH: read at unmodelled offset 0x%03X", off);
    return 0;
}

std::optional<std::uint32_t> Flash::peek(std::uint32_t off, unsigned) const {
    if ((off & ~3u) == 0) return (acr_ & 0x1Fu) | ((acr_ & 0x10u) << 1);
    return std::nullopt;
}

void Flash::write(std::uint32_t off, std::uint32_t value, unsigned) {
    if ((off & ~3u) == 0) {
        acr_ = value & 0x1Fu;
        return;
    }
    board_.report_fault("FLASH: write at unmodelled offset 0x%03X", off);
}

}  // namespace sim
