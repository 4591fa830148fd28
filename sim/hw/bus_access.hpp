// Host side of the register seam: every access is a call into the simulated bus of the
// board the host core runs on. An address no model owns stops the test, naming it.
#pragma once
#include <cstdint>

namespace sim {
std::uint32_t host_load(std::uint32_t addr, unsigned size);
void host_store(std::uint32_t addr, std::uint32_t value, unsigned size);
}  // namespace sim

namespace hw::bus {

template <typename T>
inline T load(std::uint32_t addr) {
    return static_cast<T>(sim::host_load(addr, sizeof(T)));
}

template <typename T>
inline void store(std::uint32_t addr, T value) {
    sim::host_store(addr, value, sizeof(T));
}

}  // namespace hw::bus
