// Host side of the CPU seam: the instructions become calls into the host core, which counts
// their cycles on the time base, takes interrupts between them, and keeps the exclusive
// monitor (a test can make a store-exclusive fail).
#pragma once
#include <cstdint>

namespace sim {
void host_cycles(std::uint64_t n);
void host_wfi();
std::uint8_t host_ldrexb(volatile std::uint8_t* addr);
std::uint32_t host_strexb(std::uint8_t value, volatile std::uint8_t* addr);
}  // namespace sim

namespace cpu {

inline void nop() {
    sim::host_cycles(1);
}
inline void wfi() {
    sim::host_wfi();
}
inline std::uint8_t ldrexb(volatile std::uint8_t* addr) {
    return sim::host_ldrexb(addr);
}
inline std::uint32_t strexb(std::uint8_t value, volatile std::uint8_t* addr) {
    return sim::host_strexb(value, addr);
}
// count + 1 passes of no-operation, decrement and taken branch: 4 cycles each on the M3.
inline void spin(std::uint32_t count) {
    sim::host_cycles((std::uint64_t(count) + 1) * 4);
}

}  // namespace cpu
