#include "sim/mcu/tim2.hpp"

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace sim {

Tim2::Tim2(Board& board) : board_(board) {
    overflow_event_ = board.timeline.add([this] { overflow(); });
    board.bus.map(BASE, 0x400, *this, "TIM2");
    // PA0 is TIM2_CH1_ETR: the capture input TI1 and the external trigger alike.
    board.gpioa.listen(0, [this](bool level) { pin_changed(level); });
}

void Tim2::reset() {
    cr1_ = smcr_ = dier_ = sr_ = ccmr1_ = ccer_ = 0;
    psc_ = psc_active_ = ccr1_ = 0;
    arr_ = arr_active_ = 0xFFFF;
    base_cnt_ = 0;
    base_time_ = board_.timeline.now();
    ext_prescale_ = 0;
    board_.timeline.cancel(overflow_event_);
    update_irq();
}

std::uint16_t Tim2::counter() const {
    if (!running() || external_clock()) return static_cast<std::uint16_t>(base_cnt_);
    Cycles ticks = (board_.timeline.now() - base_time_) / (psc_active_ + 1);
    return static_cast<std::uint16_t>(base_cnt_ + ticks);
}

void Tim2::rebase(std::uint16_t cnt) {
    base_cnt_ = cnt;
    base_time_ = board_.timeline.now();
    schedule_overflow();
}

void Tim2::schedule_overflow() {
    if (!running() || external_clock()) {
        board_.timeline.cancel(overflow_event_);
        return;
    }
    // Up-counting: the update follows the count ARR (or 0xFFFF when above ARR).
    std::uint32_t top = base_cnt_ <= arr_active_ ? arr_active_ : 0xFFFF;
    Cycles counts = Cycles(top) + 1 - base_cnt_;
    board_.timeline.schedule(overflow_event_, base_time_ + counts * (psc_active_ + 1));
}

void Tim2::update_event() {
    psc_active_ = psc_;
    arr_active_ = arr_;
    sr_ |= TIM_SR_UIF;
    update_irq();
}

void Tim2::overflow() {
    base_cnt_ = 0;
    base_time_ = board_.timeline.now();
    compare_match();
    update_event();
    schedule_overflow();
}

void Tim2::compare_match() {
    // Channel 1 as an output (CC1S = 00, its reset state) sets CC1IF whenever the counter
    // reaches CCR1, whether or not the output is enabled. Only the match at 0 is modelled
    // for the internal clock, the one the reset value of CCR1 gives.
    if ((ccmr1_ & 3u) == 0 && base_cnt_ == ccr1_) sr_ |= TIM_SR_CC1IF;
}

void Tim2::update_irq() {
    bool line = (sr_ & dier_ & 0x5Fu) != 0;
    if (line != line_ || line) board_.scs.set_irq_line(IRQ, line);
    line_ = line;
}

void Tim2::count_edge() {
    if (++ext_prescale_ <= psc_active_) return;
    ext_prescale_ = 0;
    std::uint32_t top = base_cnt_ <= arr_active_ ? arr_active_ : 0xFFFF;
    if (base_cnt_ >= top) {
        base_cnt_ = 0;
        compare_match();
        update_event();
    } else {
        ++base_cnt_;
        compare_match();
        update_irq();
    }
}

void Tim2::pin_changed(bool level) {
    bool falling = last_pin_ && !level;
    bool rising = !last_pin_ && level;
    last_pin_ = level;
    if (!running()) return;
    // External clock mode 2: ETP = 1 inverts ETR, so the counter counts falling edges.
    if (external_clock()) {
        bool inverted = smcr_ & TIM_SMCR_ETP;
        if (inverted ? falling : rising) count_edge();
    }
    // Input capture 1 on TI1: CC1P = 1 captures the falling edge.
    if ((ccmr1_ & 3u) == 1 && (ccer_ & TIM_CCER_CC1E)) {
        bool on_falling = ccer_ & TIM_CCER_CC1P;
        if (on_falling ? falling : rising) {
            ccr1_ = counter();
            ++captures_;
            if (sr_ & TIM_SR_CC1IF) {
                sr_ |= TIM_SR_CC1OF;
                ++overcaptures_;
            }
            sr_ |= TIM_SR_CC1IF;
            update_irq();
        }
    }
}

std::uint32_t Tim2::read(std::uint32_t off, unsigned) {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_TIM2EN)) {
        board_.report_fault("TIM2: read at offset 0x%02X while its clock is off (reads 0)", off);
        return 0;
    }
    std::optional<std::uint32_t> v = peek(off, 4);
    if (!v) {
        board_.report_fault("TIM2: read at unmodelled offset 0x%03X", off);
        return 0;
    }
    if ((off & ~3u) == 0x34) {
        // Reading CCR1 clears CC1IF, as the reference manual says.
        sr_ &= ~TIM_SR_CC1IF;
        update_irq();
    }
    return *v;
}

std::optional<std::uint32_t> Tim2::peek(std::uint32_t off, unsigned) const {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_TIM2EN)) return 0;
    switch (off & ~3u) {
        case 0x00:
            return cr1_;
        case 0x04:
            return 0;
        case 0x08:
            return smcr_;
        case 0x0C:
            return dier_;
        case 0x10:
            return sr_;
        case 0x14:
            return 0;  // EGR is write-only
        case 0x18:
            return ccmr1_;
        case 0x1C:
            return 0;
        case 0x20:
            return ccer_;
        case 0x24:
            return counter();
        case 0x28:
            return psc_;
        case 0x2C:
            return arr_;
        case 0x34:
            return ccr1_;
        default:
            return std::nullopt;
    }
}

void Tim2::write(std::uint32_t off, std::uint32_t value, unsigned) {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_TIM2EN)) {
        board_.report_fault("TIM2: write of 0x%08X at offset 0x%02X while its clock is off", value,
                            off);
        return;
    }
    value &= 0xFFFFu;
    switch (off & ~3u) {
        case 0x00: {
            std::uint16_t cnt = counter();
            cr1_ = value & 0x3FFu;
            if (!(cr1_ & TIM_CR1_ARPE)) arr_active_ = arr_;
            rebase(cnt);
            return;
        }
        case 0x04:
            return;
        case 0x08: {
            std::uint16_t cnt = counter();
            smcr_ = value;
            rebase(cnt);
            return;
        }
        case 0x0C:
            dier_ = value & 0x5F5Fu;
            update_irq();
            return;
        case 0x10:
            sr_ &= value;
            update_irq();
            return;  // rc_w0
        case 0x14:
            if (value & 1u) {  // UG: re-initialise the counter and load the preloads
                update_event();
                ext_prescale_ = 0;
                rebase(0);
            }
            return;
        case 0x18:
            ccmr1_ = value;
            return;
        case 0x1C:
            return;
        case 0x20:
            ccer_ = value & 0x3333u;
            return;
        case 0x24:
            rebase(static_cast<std::uint16_t>(value));
            return;
        case 0x28:
            psc_ = value;
            return;  // takes effect at the next update event
        case 0x2C: {
            std::uint16_t cnt = counter();
            arr_ = value;
            if (!(cr1_ & TIM_CR1_ARPE)) arr_active_ = arr_;
            rebase(cnt);
            return;
        }
        case 0x34:
            ccr1_ = value;
            return;
        default:
            board_.report_fault("TIM2: write at unmodelled offset 0x%03X", off);
    }
}

}  // namespace sim
