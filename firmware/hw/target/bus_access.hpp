// Target side of the register seam: one volatile access to a literal address.
#pragma once
#include <cstdint>

namespace hw::bus {

template <typename T>
[[gnu::always_inline]] inline T load(std::uint32_t addr) {
    return *reinterpret_cast<volatile T*>(addr);
}

template <typename T>
[[gnu::always_inline]] inline void store(std::uint32_t addr, T value) {
    *reinterpret_cast<volatile T*>(addr) = value;
}

}  // namespace hw::bus
