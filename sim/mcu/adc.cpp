#include "sim/mcu/adc.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Adc::Adc(Board& board) : board_(board) { board.bus.map(BASE, 0x400, *this, "ADC1"); }
void Adc::reset() {}
std::uint32_t Adc::read(std::uint32_t off, unsigned) {
    board_.report_fault("ADC1: not modelled yet (read at 0x%03X)", off);
    return 0;
}
void Adc::write(std::uint32_t off, std::uint32_t, unsigned) {
    board_.report_fault("ADC1: not modelled yet (write at 0x%03X)", off);
}

}  // namespace sim
