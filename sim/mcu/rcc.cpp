#include "sim/mcu/rcc.hpp"

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace sim {

Rcc::Rcc(Board& board) : board_(board) {
    hse_event_ = board.timeline.add([this] { hse_started(); });
    board.bus.map(BASE, SIZE, *this, "RCC");
}

void Rcc::reset() {
    cr_ = RCC_CR_HSION | 0x80u;  // HSI on, HSITRIM = 16
    cfgr_ = apb1rstr_ = apb2rstr_ = apb1enr_ = apb2enr_ = 0;
    ahbenr_ = 0x14;  // SRAM and FLITF clocks on
    hse_ready_ = false;
    sws_ = 0;
    board_.timeline.cancel(hse_event_);
}

unsigned Rcc::adc_prescaler() const {
    return 2 * (((cfgr_ >> 14) & 3u) + 1);
}

void Rcc::hse_started() {
    hse_ready_ = true;
    try_switch();
}

void Rcc::try_switch() {
    unsigned sw = cfgr_ & 3u;
    if (sw == 1 && hse_ready_)
        sws_ = 1;
    else if (sw == 0)
        sws_ = 0;
    // SW = PLL is never asked for: the PLL is not modelled and never becomes ready.
}

std::uint32_t Rcc::read(std::uint32_t off, unsigned size) {
    if ((off & ~3u) == 0x20) return board_.backup.read_bdcr();
    std::optional<std::uint32_t> v = peek(off, size);
    if (!v) board_.report_fault("RCC: read at unmodelled offset 0x%03X", off);
    return v.value_or(0);
}

std::optional<std::uint32_t> Rcc::peek(std::uint32_t off, unsigned) const {
    switch (off & ~3u) {
        case 0x00: {
            std::uint32_t v = cr_ & ~(RCC_CR_HSIRDY | RCC_CR_HSERDY);
            if (cr_ & RCC_CR_HSION) v |= RCC_CR_HSIRDY;
            if (hse_ready_) v |= RCC_CR_HSERDY;
            return v;
        }
        case 0x04:
            return (cfgr_ & ~0xCu) | (sws_ << 2);
        case 0x08:
            return 0;
        case 0x0C:
            return apb2rstr_;
        case 0x10:
            return apb1rstr_;
        case 0x14:
            return ahbenr_;
        case 0x18:
            return apb2enr_;
        case 0x1C:
            return apb1enr_;
        case 0x20:
            return board_.backup.bdcr();
        case 0x24:
            return csr_;
        default:
            return std::nullopt;
    }
}

void Rcc::write(std::uint32_t off, std::uint32_t value, unsigned) {
    switch (off & ~3u) {
        case 0x00: {
            std::uint32_t old = cr_;
            // HSEBYP is writable only while HSE is off.
            if (old & RCC_CR_HSEON) value = (value & ~RCC_CR_HSEBYP) | (old & RCC_CR_HSEBYP);
            cr_ = value &
                  (RCC_CR_HSION | RCC_CR_HSEON | RCC_CR_HSEBYP | 0xF8u | (1u << 19) | (1u << 24));
            // HSI stays on while it is the system clock.
            if (sws_ == 0) cr_ |= RCC_CR_HSION;
            if ((cr_ & RCC_CR_HSEON) && !(old & RCC_CR_HSEON)) {
                if (board_.settings.hse_fitted)
                    board_.timeline.schedule(hse_event_,
                                             board_.timeline.now() + board_.settings.hse_startup);
            } else if (!(cr_ & RCC_CR_HSEON) && (old & RCC_CR_HSEON)) {
                board_.timeline.cancel(hse_event_);
                hse_ready_ = false;
                if (sws_ == 1) sws_ = 0;  // clock security: back to HSI
                cr_ |= RCC_CR_HSION;
            }
            return;
        }
        case 0x04:
            cfgr_ = value & ~0xCu;
            try_switch();
            return;
        case 0x08:
            return;
        case 0x0C:
            apb2rstr_ = value;
            return;
        case 0x10: {
            std::uint32_t rising = value & ~apb1rstr_;
            apb1rstr_ = value;
            if (rising & RCC_APB1RSTR_TIM2RST) board_.tim2.reset();
            if (rising & (1u << 1)) board_.tim3.reset();
            return;
        }
        case 0x14:
            ahbenr_ = value;
            return;
        case 0x18:
            apb2enr_ = value;
            return;
        case 0x1C:
            apb1enr_ = value;
            return;
        case 0x20:
            board_.backup.write_bdcr(value);
            return;
        case 0x24:
            csr_ = (value & (1u << 24)) ? (csr_ & 0xFFu) : csr_;
            return;  // RMVF
        default:
            board_.report_fault("RCC: write at unmodelled offset 0x%03X", off);
    }
}

}  // namespace sim
