#include "sim/mcu/tim3.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Tim3::Tim3(Board& board) : board_(board) { board.bus.map(BASE, 0x400, *this, "TIM3"); }
void Tim3::reset() {}
bool Tim3::channel2_sounding() const { return false; }
std::uint32_t Tim3::read(std::uint32_t off, unsigned) {
    board_.report_fault("TIM3: not modelled yet (read at 0x%03X)", off);
    return 0;
}
void Tim3::write(std::uint32_t off, std::uint32_t, unsigned) {
    board_.report_fault("TIM3: not modelled yet (write at 0x%03X)", off);
}

}  // namespace sim
