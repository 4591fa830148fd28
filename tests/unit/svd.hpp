// ST's CMSIS-SVD description of the STM32F103 (tests/data/STM32F103.svd), read into the
// peripherals, registers and fields the checks compare with the models and the firmware.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace svd {

enum class Access { ReadWrite, ReadOnly, WriteOnly };

struct Field {
    std::string name;
    unsigned offset = 0, width = 0;
    Access access = Access::ReadWrite;
    std::uint32_t mask() const {
        return width >= 32 ? 0xFFFF'FFFFu : ((1u << width) - 1u) << offset;
    }
};

struct Register {
    std::string name;  // "CR1", or "CCMR1_Output" for one view of a shared offset
    std::uint32_t offset = 0;
    unsigned size = 32;
    Access access = Access::ReadWrite;
    std::uint32_t reset = 0, reset_mask = 0xFFFF'FFFFu;
    std::vector<Field> fields;
    std::uint32_t field_bits() const;          // bits some field covers
    std::uint32_t field_bits(Access a) const;  // of fields with that access
    std::uint32_t writable_bits() const;       // of fields a write reaches
};

struct Peripheral {
    std::string name;
    std::uint32_t base = 0;
    std::vector<Register> registers;
    // The register by its name; "CCMR1" finds the first of "CCMR1_Output"/"CCMR1_Input".
    const Register* find(const std::string& reg) const;
};

using Device = std::map<std::string, Peripheral>;

// The device as the file describes it, derived peripherals given their base's registers.
// Throws std::runtime_error when the file cannot be read.
Device load(const std::string& path);

// "TIM2_CR1" split at the peripheral's name known to the device; "BKP_DR10".
std::optional<std::pair<const Peripheral*, const Register*>> lookup(const Device& device,
                                                                    const std::string& name);

}  // namespace svd
