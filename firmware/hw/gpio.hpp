// GPIO pins as types that carry their port: a driver names the pin, and the port's
// registers and the pin's bits follow from it, checked when the firmware is compiled.
// Each operation is the one register access the manual gives for it.
#pragma once
#include <cstdint>

#include "hw/registers.hpp"

namespace hw {

// A port's register block (RM0008 9.2), by the names of registers.hpp, and its clock's
// enable bit in RCC_APB2ENR.
struct GpioPort {
    char name;
    std::uint32_t clock_enable;
    Reg32 crl, crh, idr, odr, bsrr, brr;
};

inline constexpr GpioPort GPIOA{'A',       RCC_APB2ENR_IOPAEN, GPIOA_CRL,  GPIOA_CRH,
                                GPIOA_IDR, GPIOA_ODR,          GPIOA_BSRR, GPIOA_BRR};
inline constexpr GpioPort GPIOB{'B',       RCC_APB2ENR_IOPBEN, GPIOB_CRL,  GPIOB_CRH,
                                GPIOB_IDR, GPIOB_ODR,          GPIOB_BSRR, GPIOB_BRR};

template <GpioPort Port, std::uint32_t Number>
struct GpioPin {
    static_assert(Number < 16, "a port has 16 pins");
    static constexpr GpioPort port = Port;
    static constexpr std::uint32_t number = Number;
    static constexpr std::uint32_t mask = gpio_bit(Number);
    // The configuration register holding the pin's nibble, and where in it.
    static constexpr Reg32 cr = Number < 8 ? Port.crl : Port.crh;
    static constexpr std::uint32_t cr_shift = gpio_cr_shift(Number);

    // BSRR and BRR change only this pin, so no other context's pins can be lost.
    [[gnu::always_inline]] void set() const { Port.bsrr.write(mask); }
    [[gnu::always_inline]] void clear() const { Port.brr.write(mask); }
    // Either level in one BSRR write: BSy sets the pin, BRy resets it.
    [[gnu::always_inline]] void write(bool high) const {
        Port.bsrr.write(high ? mask : gpio_bsrr_reset(Number));
    }
    [[gnu::always_inline]] bool read() const { return (Port.idr.read() & mask) != 0; }
    // Read-modify-write of ODR: only for a port whose latches one context alone writes.
    [[gnu::always_inline]] void toggle() const { Port.odr.write(Port.odr.read() ^ mask); }
    // CNF and MODE (GPIO_INPUT_*, GPIO_OUTPUT_*, ...), the other pins' nibbles kept.
    [[gnu::always_inline]] void configure(std::uint32_t nibble) const {
        cr.modify(GPIO_CR_FIELD << cr_shift, nibble << cr_shift);
    }
};

// Adjacent pins of one port and one configuration register, read and written as one
// field whose bit 0 is the lowest pin.
template <GpioPort Port, std::uint32_t First, std::uint32_t Last>
struct GpioField {
    static_assert(First <= Last && Last < 16, "a field runs up a port's 16 pins");
    static_assert(First / 8 == Last / 8, "a field lies in one configuration register");
    static constexpr GpioPort port = Port;
    static constexpr std::uint32_t shift = First;
    static constexpr std::uint32_t values = (1u << (Last - First + 1)) - 1;
    static constexpr std::uint32_t mask = values << First;
    static constexpr Reg32 cr = First < 8 ? Port.crl : Port.crh;

    // The field's nibbles in its configuration register, each set to nibble.
    static constexpr std::uint32_t cr_fields(std::uint32_t nibble) {
        return gpio_cr_fields(First, Last, nibble);
    }

    // All pins low (BRR); then the ones of value high (the set half of BSRR).
    [[gnu::always_inline]] void clear() const { Port.brr.write(mask); }
    [[gnu::always_inline]] void set(std::uint32_t value) const { Port.bsrr.write(value << shift); }
    // A one for each pin that reads low; one configuration register's 8 pins fit a byte.
    [[gnu::always_inline]] std::uint8_t read_low() const {
        return static_cast<std::uint8_t>((~Port.idr.read() >> shift) & values);
    }
    // With CNF = 10 (input with pull) a latch of 1 selects the pull-up: ODR, read-modify-write.
    [[gnu::always_inline]] void pull_up() const { Port.odr.set(mask); }
    [[gnu::always_inline]] void configure(std::uint32_t nibble) const {
        cr.modify(cr_fields(GPIO_CR_FIELD), cr_fields(nibble));
    }
};

// The field from its lowest to its highest pin; pins of two ports do not make one.
template <GpioPort Port, std::uint32_t First, std::uint32_t Last>
constexpr GpioField<Port, First, Last> gpio_field(GpioPin<Port, First>, GpioPin<Port, Last>) {
    return {};
}

// Whether two pins are on one port.
template <GpioPort A, std::uint32_t M, GpioPort B, std::uint32_t N>
constexpr bool same_port(GpioPin<A, M>, GpioPin<B, N>) {
    return A.name == B.name;
}

}  // namespace hw
