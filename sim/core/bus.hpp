// The system bus: routes each access by address to the model that owns it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A peripheral model. Offsets are from the base of its mapped range; size is 1, 2 or 4.
class Device {
  public:
    virtual ~Device() = default;
    virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
    // What a debugger reading the register sees: its value now, without the side effects
    // of a read by the core (no flag cleared, no count kept, no fault reported). A model
    // whose clock is off reads 0, as on the chip; nullopt where no register is modelled.
    virtual std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const {
        (void)offset;
        (void)size;
        return std::nullopt;
    }
};

class Bus {
  public:
    struct Range {
        std::uint32_t base;
        std::uint32_t size;
        Device* device;
        std::string name;
    };

    void map(std::uint32_t base, std::uint32_t size, Device& device, std::string name);
    const std::vector<Range>& ranges() const { return ranges_; }
    const Range* find(std::uint32_t addr) const;

    // false when no model owns the address (the core takes a bus fault).
    bool try_read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool try_write(std::uint32_t addr, std::uint32_t value, unsigned size);
    // A debugger's read: side-effect free; nullopt when no model owns the address or the
    // model has no register there.
    std::optional<std::uint32_t> peek(std::uint32_t address, unsigned size) const;
    // For the host seam: an unowned address stops the test, naming the address.
    std::uint32_t read(std::uint32_t addr, unsigned size);
    void write(std::uint32_t addr, std::uint32_t value, unsigned size);

  private:
    std::vector<Range> ranges_;
    const Range* last_ = nullptr;
};

}  // namespace sim
