#include "sim/core/bus.hpp"

#include <cstdio>
#include <cstdlib>

namespace sim {

void Bus::map(std::uint32_t base, std::uint32_t size, Device& device, std::string name) {
    ranges_.push_back({base, size, &device, std::move(name)});
    last_ = nullptr;
}

const Bus::Range* Bus::find(std::uint32_t addr) const {
    if (last_ && addr - last_->base < last_->size) return last_;
    for (const Range& r : ranges_)
        if (addr - r.base < r.size) return const_cast<Bus*>(this)->last_ = &r;
    return nullptr;
}

bool Bus::try_read(std::uint32_t addr, unsigned size, std::uint32_t& value) {
    const Range* r = find(addr);
    if (!r) return false;
    value = r->device->read(addr - r->base, size);
    return true;
}

bool Bus::try_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    const Range* r = find(addr);
    if (!r) return false;
    r->device->write(addr - r->base, value, size);
    return true;
}

std::optional<std::uint32_t> Bus::peek(std::uint32_t address, unsigned size) const {
    for (const Range& r : ranges_)
        if (address - r.base < r.size) return r.device->peek(address - r.base, size);
    return std::nullopt;
}

[[noreturn]] static void unowned(const char* what, std::uint32_t addr, unsigned size) {
    std::fprintf(stderr, "bus: %s of %u bytes at 0x%08X, an address no model owns\n", what, size,
                 addr);
    std::abort();
}

std::uint32_t Bus::read(std::uint32_t addr, unsigned size) {
    std::uint32_t v = 0;
    if (!try_read(addr, size, v)) unowned("read", addr, size);
    return v;
}

void Bus::write(std::uint32_t addr, std::uint32_t value, unsigned size) {
    if (!try_write(addr, value, size)) unowned("write", addr, size);
}

}  // namespace sim
