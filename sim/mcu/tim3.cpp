#include "sim/mcu/tim3.hpp"

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace sim {

namespace {
constexpr std::uint32_t CR1_UDIS = 1u << 1;
constexpr std::uint32_t CR1_OPM = 1u << 3;
constexpr std::uint32_t CR1_DIR = 1u << 4;
constexpr std::uint32_t CR1_CMS = 3u << 5;
constexpr std::uint32_t CR1_UNMODELLED = CR1_UDIS | CR1_OPM | CR1_DIR | CR1_CMS;
constexpr unsigned OCM_FROZEN = 0, OCM_FORCE_LOW = 4, OCM_FORCE_HIGH = 5, OCM_PWM1 = 6,
                   OCM_PWM2 = 7;

// Ticks from a count to the next update: the counter reaches ARR and starts again at 0,
// or, above ARR, runs on to 0xFFFF and wraps.
std::uint64_t ticks_to_update(std::uint32_t cnt, std::uint32_t arr) {
    return cnt <= arr ? std::uint64_t(arr) + 1 - cnt : 0x10000u - cnt;
}
}  // namespace

Tim3::Tim3(Board& board) : board_(board) {
    update_event_ = board.timeline.add([this] { on_update(); });
    board.bus.map(BASE, 0x400, *this, "TIM3");
    // No remapping (AFIO is never clocked): TIM3_CH1 is PA6 and TIM3_CH2 is PA7.
    board.gpioa.set_alternate(6, [this] { return output(1); });
    board.gpioa.set_alternate(7, [this] { return output(2); });
}

void Tim3::reset() {
    cr1_ = cr2_ = ccer_ = 0;
    ccmr_ = {};
    psc_ = psc_active_ = 0;
    arr_ = arr_active_ = 0xFFFF;
    ccr_ = {};
    ccr_active_ = {};
    frozen_ref_ = {};
    base_cnt_ = 0;
    base_time_ = board_.timeline.now();
    stopped_phase_ = 0;
    updates_before_base_ = 0;
    board_.timeline.cancel(update_event_);
}

Tim3::Position Tim3::position() const {
    if (!counting()) return {base_cnt_, stopped_phase_, updates_before_base_};
    Cycles per = Cycles(psc_active_) + 1;
    Cycles elapsed = board_.timeline.now() - base_time_;
    std::uint64_t ticks = elapsed / per;
    std::uint64_t first = ticks_to_update(base_cnt_, arr_active_);
    if (ticks < first)
        return {static_cast<std::uint32_t>(base_cnt_ + ticks), elapsed % per, updates_before_base_};
    std::uint64_t period = std::uint64_t(arr_active_) + 1;
    return {static_cast<std::uint32_t>((ticks - first) % period), elapsed % per,
            updates_before_base_ + 1 + (ticks - first) / period};
}

std::uint16_t Tim3::counter() const {
    return static_cast<std::uint16_t>(position().cnt);
}
std::uint64_t Tim3::updates() const {
    return position().updates;
}

// Re-anchor the counter at the present moment. Take the position before changing how it
// counts (prescaler or period in force, running or not), then anchor it.
void Tim3::move_to(const Position& p) {
    updates_before_base_ = p.updates;
    base_cnt_ = p.cnt;
    base_time_ = board_.timeline.now() - p.phase;
    stopped_phase_ = p.phase;
}

unsigned Tim3::mode(unsigned ch) const {
    std::uint32_t ccmr = ccmr_[(ch - 1) / 2];
    return (ccmr >> (((ch - 1) % 2) * 8 + 4)) & 7u;
}

bool Tim3::reference(unsigned ch) const {
    std::uint32_t cnt = position().cnt;
    std::uint32_t ccr = ccr_active_[ch - 1];
    switch (mode(ch)) {
        case OCM_FORCE_LOW:
            return false;
        case OCM_FORCE_HIGH:
            return true;
        case OCM_PWM1:
            return cnt < ccr;
        case OCM_PWM2:
            return cnt >= ccr;
        default:
            return frozen_ref_[ch - 1];  // frozen (the others are refused when written)
    }
}

bool Tim3::output(unsigned ch) const {
    unsigned shift = (ch - 1) * 4;
    if (!((ccer_ >> shift) & 1u)) return false;  // CCxE off: OCx is not driven
    bool polarity_low = (ccer_ >> (shift + 1)) & 1u;
    return reference(ch) != polarity_low;
}

bool Tim3::sounding(unsigned ch) const {
    if (!counting() || !((ccer_ >> ((ch - 1) * 4)) & 1u)) return false;
    unsigned m = mode(ch);
    if (m != OCM_PWM1 && m != OCM_PWM2) return false;
    std::uint32_t ccr = ccr_active_[ch - 1];
    return ccr != 0 && ccr <= arr_active_;
}

bool Tim3::preload_waiting() const {
    if (psc_ != psc_active_) return true;
    if ((cr1_ & TIM_CR1_ARPE) && arr_ != arr_active_) return true;
    for (unsigned ch = 1; ch <= CHANNELS; ++ch) {
        bool preload = (ccmr_[(ch - 1) / 2] >> (((ch - 1) % 2) * 8 + 3)) & 1u;
        if (preload && ccr_[ch - 1] != ccr_active_[ch - 1]) return true;
    }
    return false;
}

void Tim3::schedule_update() {
    if (!counting() || !preload_waiting()) {
        board_.timeline.cancel(update_event_);
        return;
    }
    Cycles per = Cycles(psc_active_) + 1;
    std::uint64_t ticks = (board_.timeline.now() - base_time_) / per;
    std::uint64_t first = ticks_to_update(base_cnt_, arr_active_);
    std::uint64_t period = std::uint64_t(arr_active_) + 1;
    std::uint64_t at = ticks < first ? first : first + ((ticks - first) / period + 1) * period;
    board_.timeline.schedule(update_event_, base_time_ + at * per);
}

// The update event: the preloaded registers take effect.
void Tim3::update_event() {
    psc_active_ = psc_;
    arr_active_ = arr_;
    ccr_active_ = ccr_;
}

void Tim3::on_update() {
    // Fired at the update itself: the counter is at 0 with its prescaler just restarted,
    // and this update is already counted.
    move_to(position());
    update_event();
    board_.timeline.cancel(update_event_);
    board_.gpioa.alternate_changed();
}

void Tim3::check_ccmr(std::uint32_t value, unsigned first_channel) {
    for (unsigned i = 0; i < 2; ++i) {
        unsigned ch = first_channel + i;
        std::uint32_t field = value >> (8 * i);
        if (field & 3u)
            board_.report_fault("TIM3: channel %u set up as input (CC%uS), not modelled", ch, ch);
        unsigned m = (field >> 4) & 7u;
        if (m >= 1 && m <= 3)
            board_.report_fault("TIM3: output compare mode %u on channel %u not modelled", m, ch);
        if (m == OCM_FROZEN && mode(ch) != OCM_FROZEN) frozen_ref_[ch - 1] = reference(ch);
    }
}

std::uint32_t Tim3::read(std::uint32_t off, unsigned) {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_TIM3EN)) {
        board_.report_fault("TIM3: read at offset 0x%02X while its clock is off (reads 0)", off);
        return 0;
    }
    std::optional<std::uint32_t> v = peek(off, 4);
    if (!v) board_.report_fault("TIM3: read at unmodelled offset 0x%03X", off);
    return v.value_or(0);
}

std::optional<std::uint32_t> Tim3::peek(std::uint32_t off, unsigned) const {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_TIM3EN)) return 0;
    switch (off & ~3u) {
        case 0x00:
            return cr1_;
        case 0x04:
            return cr2_;
        case 0x08:
            return 0;  // SMCR: slave mode off
        case 0x0C:
            return 0;  // DIER: no interrupts
        case 0x14:
            return 0;  // EGR is write-only
        case 0x18:
            return ccmr_[0];
        case 0x1C:
            return ccmr_[1];
        case 0x20:
            return ccer_;
        case 0x24:
            return counter();
        case 0x28:
            return psc_;
        case 0x2C:
            return arr_;
        case 0x34:
            return ccr_[0];  // the preload register, as the core sees it
        case 0x38:
            return ccr_[1];
        case 0x3C:
            return ccr_[2];
        case 0x40:
            return ccr_[3];
        default:
            return std::nullopt;
    }
}

void Tim3::write(std::uint32_t off, std::uint32_t value, unsigned) {
    if (!(board_.rcc.apb1enr() & RCC_APB1ENR_TIM3EN)) {
        board_.report_fault("TIM3: write of 0x%08X at offset 0x%02X while its clock is off", value,
                            off);
        return;
    }
    value &= 0xFFFFu;
    switch (off & ~3u) {
        case 0x00: {
            if (value & CR1_UNMODELLED)
                board_.report_fault("TIM3: CR1 = 0x%04X uses counting modes not modelled", value);
            Position p = position();
            cr1_ = value & 0x3FFu;
            if (!(cr1_ & TIM_CR1_ARPE)) arr_active_ = arr_;
            move_to(p);
            break;
        }
        case 0x04:
            cr2_ = value & 0xF8u;
            return;
        case 0x08:
            if (value) board_.report_fault("TIM3: slave mode (SMCR = 0x%04X) not modelled", value);
            return;
        case 0x0C:
            if (value) board_.report_fault("TIM3: interrupts (DIER = 0x%04X) not modelled", value);
            return;
        case 0x10:
            return;  // SR: the flags are not modelled, and nothing waits on them
        case 0x14:
            if (value & 1u) {  // UG: counter and prescaler restart, the preloads take effect
                move_to({0, 0, position().updates + 1});
                update_event();
            }
            break;
        case 0x18:
        case 0x1C: {
            unsigned reg = (off - 0x18) / 4;
            check_ccmr(value, reg * 2 + 1);
            ccmr_[reg] = value;
            // Compare preload switched off: the written value is in force at once.
            for (unsigned i = 0; i < 2; ++i) {
                unsigned ch = reg * 2 + i;
                if (!((value >> (8 * i + 3)) & 1u)) ccr_active_[ch] = ccr_[ch];
            }
            break;
        }
        case 0x20:
            ccer_ = value & 0x3333u;
            break;
        case 0x24: {
            Position p = position();
            p.cnt = value;
            move_to(p);
            break;
        }
        case 0x28:
            psc_ = value;
            break;  // takes effect at the next update event
        case 0x2C: {
            arr_ = value;
            if (!(cr1_ & TIM_CR1_ARPE)) {
                Position p = position();
                arr_active_ = arr_;
                move_to(p);
            }
            break;
        }
        case 0x34:
        case 0x38:
        case 0x3C:
        case 0x40: {
            unsigned ch = (off - 0x34) / 4;
            ccr_[ch] = value;
            if (!((ccmr_[ch / 2] >> ((ch % 2) * 8 + 3)) & 1u)) ccr_active_[ch] = value;
            break;
        }
        default:
            board_.report_fault("TIM3: write at unmodelled offset 0x%03X", off);
            return;
    }
    schedule_update();
    board_.gpioa.alternate_changed();
}

}  // namespace sim
