// A peripheral register, named by its address. Reads and writes go through the bus
// access of the side being built: a volatile load or store on the target (bus_access.hpp
// in hw/target/), a call into the simulated bus on the host (sim/hw/).
#pragma once
#include <cstdint>

#include "bus_access.hpp"

namespace hw {

template <typename T>
struct Reg {
    std::uint32_t addr;

    [[gnu::always_inline]] T read() const { return bus::load<T>(addr); }
    [[gnu::always_inline]] void write(T value) const { bus::store<T>(addr, value); }
    // Read-modify-write: only for registers one context alone writes.
    [[gnu::always_inline]] void set(T mask) const { write(static_cast<T>(read() | mask)); }
    [[gnu::always_inline]] void clear(T mask) const { write(static_cast<T>(read() & ~mask)); }
    [[gnu::always_inline]] void modify(T clear_mask, T set_mask) const {
        write(static_cast<T>((read() & ~clear_mask) | set_mask));
    }
};

using Reg32 = Reg<std::uint32_t>;
using Reg16 = Reg<std::uint16_t>;

// A row of registers of one kind at a fixed stride (NVIC_ISERn, NVIC_IPRn, BKP_DRn).
template <typename T, std::uint32_t Stride = 4>
struct RegArray {
    std::uint32_t base;
    constexpr Reg<T> operator[](std::uint32_t index) const { return {base + index * Stride}; }
};

}  // namespace hw
