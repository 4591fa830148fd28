#include "sim/mcu/gpio.hpp"

#include "sim/mcu/board.hpp"

namespace sim {

Gpio::Gpio(Board& board, char name, std::uint32_t base, std::uint32_t clock_bit)
    : board_(board), name_(name), clock_bit_(clock_bit) {
    configure();
    board.bus.map(base, SIZE, *this, std::string("GPIO") + name);
}

void Gpio::reset() {
    crl_ = crh_ = 0x4444'4444;
    odr_ = 0;
    configure();
    update();
}

std::uint32_t Gpio::nibble(unsigned pin) const {
    std::uint32_t cr = pin < 8 ? crl_ : crh_;
    return (cr >> (4 * (pin & 7))) & 0xFu;
}

PinMode Gpio::mode(unsigned pin) const {
    std::uint32_t n = nibble(pin);
    if (n & 3u) return (n & 8u) ? PinMode::AltOutput : PinMode::Output;
    switch (n >> 2) {
        case 0:
            return PinMode::Analog;
        case 1:
            return PinMode::InputFloating;
        default:
            return PinMode::InputPull;
    }
}

void Gpio::configure() {
    output_ = alternate_out_ = pull_ = floating_ = 0;
    for (unsigned p = 0; p < 16; ++p) {
        const std::uint32_t bit = 1u << p;
        switch (mode(p)) {
            case PinMode::Output:
                output_ |= bit;
                break;
            case PinMode::AltOutput:
                alternate_out_ |= bit;
                break;
            case PinMode::InputPull:
                pull_ |= bit;
                break;
            case PinMode::InputFloating:
                floating_ |= bit;
                break;
            case PinMode::Analog:
                break;  // the Schmitt trigger is off: peripherals see 0
        }
    }
}

std::uint32_t Gpio::levels() const {
    // Output: the latch. Input with pull: the part's drive, else ODR selects pull-up (1) or
    // pull-down (0). Floating input: high only where a part drives it high.
    std::uint32_t v = (odr_ & output_) | (pull_ & ((driven_ & high_) | (~driven_ & odr_))) |
                      (floating_ & driven_ & high_);
    for (std::uint32_t alt = alternate_out_ & has_alternate_; alt; alt &= alt - 1) {
        unsigned p = static_cast<unsigned>(__builtin_ctz(alt));
        if (alternate_[p]()) v |= 1u << p;
    }
    return v;
}

Drive Gpio::driven(unsigned pin) const {
    if (!((driven_ >> pin) & 1u)) return Drive::Float;
    return (high_ >> pin) & 1u ? Drive::High : Drive::Low;
}

void Gpio::drive_pins(std::uint32_t mask, std::uint32_t high) {
    mask &= 0xFFFFu;
    driven_ |= mask;
    high_ = (high_ & ~mask) | (high & mask);
    update();
}

void Gpio::release_pins(std::uint32_t mask) {
    driven_ &= ~mask;
    high_ &= ~mask;
    update();
}

void Gpio::drive(unsigned pin, Drive d) {
    if (d == Drive::Float)
        release_pins(1u << pin);
    else
        drive_pins(1u << pin, d == Drive::High ? 1u << pin : 0u);
}

void Gpio::listen(unsigned pin, std::function<void(bool)> fn) {
    listeners_[pin].push_back(std::move(fn));
}

void Gpio::set_alternate(unsigned pin, std::function<bool()> level) {
    alternate_[pin] = std::move(level);
    if (alternate_[pin])
        has_alternate_ |= 1u << pin;
    else
        has_alternate_ &= ~(1u << pin);
}

void Gpio::update() {
    // One pin at a time: a listener may drive pins of this port itself (the display answers
    // E with its data lines), which updates again; the levels are then taken afresh.
    unsigned generation = ++generation_;
    std::uint32_t now = levels();
    for (;;) {
        std::uint32_t changed = now ^ levels_;
        if (!changed) return;
        unsigned p = static_cast<unsigned>(__builtin_ctz(changed));
        levels_ ^= 1u << p;
        for (auto& fn : listeners_[p]) fn((now >> p) & 1u);
        if (generation_ != generation) {
            generation = generation_;
            now = levels();
        }
    }
}

std::uint32_t Gpio::read(std::uint32_t off, unsigned) {
    if (!(board_.rcc.apb2enr() & clock_bit_)) {
        board_.report_fault("GPIO%c: read at offset 0x%02X while its clock is off (reads 0)", name_,
                            off);
        return 0;
    }
    std::optional<std::uint32_t> v = peek(off, 4);
    if (!v) board_.report_fault("GPIO%c: read at unmodelled offset 0x%03X", name_, off);
    return v.value_or(0);
}

std::optional<std::uint32_t> Gpio::peek(std::uint32_t off, unsigned) const {
    if (!(board_.rcc.apb2enr() & clock_bit_)) return 0;
    switch (off & ~3u) {
        case 0x00:
            return crl_;
        case 0x04:
            return crh_;
        case 0x08:
            return levels();  // an analog pin reads 0
        case 0x0C:
            return odr_;
        case 0x10:
        case 0x14:
            return 0;  // write-only
        case 0x18:
            return 0;  // LCKR, never used
        default:
            return std::nullopt;
    }
}

void Gpio::write(std::uint32_t off, std::uint32_t value, unsigned) {
    if (!(board_.rcc.apb2enr() & clock_bit_)) {
        board_.report_fault("GPIO%c: write of 0x%08X at offset 0x%02X while its clock is off",
                            name_, value, off);
        return;
    }
    switch (off & ~3u) {
        case 0x00:
            crl_ = value;
            configure();
            break;
        case 0x04:
            crh_ = value;
            configure();
            break;
        case 0x08:
            return;  // IDR is read-only
        case 0x0C:
            odr_ = value & 0xFFFFu;
            break;
        case 0x10:  // BSRR: set wins over reset
            odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFu);
            break;
        case 0x14:
            odr_ &= ~(value & 0xFFFFu);
            break;
        default:
            board_.report_fault("GPIO%c: write at unmodelled offset 0x%03X", name_, off);
            return;
    }
    update();
}

}  // namespace sim
