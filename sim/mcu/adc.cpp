#include "sim/mcu/adc.hpp"

#include "hw/registers.hpp"
#include "sim/mcu/board.hpp"

namespace sim {

namespace {
constexpr std::uint32_t SR_FLAGS = 0x1Fu;  // AWD, EOC, JEOC, JSTRT, STRT: write 0 to clear
constexpr std::uint32_t SR_STRT = 1u << 4;
constexpr std::uint32_t CR1_MASK = 0x00CF'FFFFu;
constexpr std::uint32_t CR2_MASK = 0x00FE'F90Fu;
constexpr std::uint32_t EXTSEL_SWSTART = ADC_CR2_EXTSEL;  // 111
constexpr unsigned BATTERY_CHANNEL = 5;
constexpr unsigned BATTERY_PIN = 5;  // PA5
// Sampling time of SMPx = 0..7 in half ADC cycles (1.5 to 239.5 cycles).
constexpr unsigned SAMPLE_HALF_CYCLES[8] = {3, 15, 27, 57, 83, 111, 143, 479};
constexpr unsigned CONVERSION_HALF_CYCLES = 25;  // 12.5 cycles of successive approximation
}  // namespace

Adc::Adc(Board& board) : board_(board) {
    rstcal_event_ = board.timeline.add([this] {
        cr2_ &= ~ADC_CR2_RSTCAL;
        rstcal_done_ = true;
    });
    cal_event_ = board.timeline.add([this] {
        cr2_ &= ~ADC_CR2_CAL;
        calibrated_ = cal_after_rstcal_;
    });
    eoc_event_ = board.timeline.add([this] { end_conversion(); });
    board.bus.map(BASE, 0x400, *this, "ADC1");
}

void Adc::reset() {
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = sqr1_ = sqr2_ = sqr3_ = dr_ = 0;
    converting_ = rstcal_done_ = cal_after_rstcal_ = calibrated_ = false;
    board_.timeline.cancel(rstcal_event_);
    board_.timeline.cancel(cal_event_);
    board_.timeline.cancel(eoc_event_);
}

Cycles Adc::adc_cycle() const {
    return board_.rcc.adc_prescaler();
}

Cycles Adc::conversion_time() const {
    unsigned ch = sqr3_ & ADC_SQR3_SQ1;
    unsigned smp = ch < 10 ? (smpr2_ >> (3 * ch)) & 7u : (smpr1_ >> (3 * (ch - 10))) & 7u;
    return (SAMPLE_HALF_CYCLES[smp] + CONVERSION_HALF_CYCLES) * adc_cycle() / 2;
}

void Adc::set_stuck(bool stuck) {
    stuck_ = stuck;
    Timeline& t = board_.timeline;
    if (stuck) {
        t.cancel(rstcal_event_);
        t.cancel(cal_event_);
        t.cancel(eoc_event_);
        return;
    }
    if ((cr2_ & ADC_CR2_RSTCAL) && !t.scheduled(rstcal_event_))
        t.schedule(rstcal_event_, t.now() + RSTCAL_ADC_CYCLES * adc_cycle());
    if ((cr2_ & ADC_CR2_CAL) && !t.scheduled(cal_event_))
        t.schedule(cal_event_, t.now() + CAL_ADC_CYCLES * adc_cycle());
    if (converting_ && !t.scheduled(eoc_event_))
        t.schedule(eoc_event_, t.now() + conversion_time());
}

void Adc::start_conversion() {
    if (!powered()) {
        board_.report_fault("ADC1: conversion started with the converter off (ADON = 0)");
        return;
    }
    // A trigger during a conversion is ignored. The firmware only gets here after collecting
    // a reading too early, which it already sees as -1.
    if (converting_) return;
    if (board_.timeline.now() < on_since_ + T_STAB)
        board_.report_fault("ADC1: conversion started within tSTAB of power-up");
    if ((sqr1_ & ADC_SQR1_L) || (cr1_ & (ADC_CR1_SCAN | ADC_CR1_DUALMOD)) || (cr2_ & ADC_CR2_CONT))
        board_.report_fault("ADC1: only a single conversion of one channel is modelled");
    if ((sqr3_ & ADC_SQR3_SQ1) != BATTERY_CHANNEL)
        board_.report_fault("ADC1: conversion of channel %u, which has nothing connected",
                            sqr3_ & ADC_SQR3_SQ1);
    if (board_.gpioa.mode(BATTERY_PIN) != PinMode::Analog)
        board_.report_fault(
            "ADC1: conversion of PA5, which is not in analog mode (CRL nibble 0x%X)",
            board_.gpioa.nibble(BATTERY_PIN));
    ++conversions_;
    converting_ = true;
    sr_ |= SR_STRT;
    if (!stuck_) board_.timeline.schedule(eoc_event_, board_.timeline.now() + conversion_time());
}

void Adc::end_conversion() {
    converting_ = false;
    if (sr_ & ADC_SR_EOC) board_.report_fault("ADC1: unread conversion result overwritten");
    std::uint32_t value = board_.battery.counts();
    dr_ = (cr2_ & ADC_CR2_ALIGN) ? value << 4 : value;
    sr_ |= ADC_SR_EOC;
    for (auto& fn : listeners_) fn(static_cast<std::uint16_t>(value));
}

void Adc::write_cr2(std::uint32_t value) {
    const std::uint32_t old = cr2_;
    value &= CR2_MASK;
    Timeline& t = board_.timeline;
    if (!(value & ADC_CR2_ADON)) {
        // Power-down stops whatever runs.
        cr2_ = value & ~(ADC_CR2_CAL | ADC_CR2_RSTCAL | ADC_CR2_SWSTART);
        if (value & (ADC_CR2_CAL | ADC_CR2_RSTCAL | ADC_CR2_SWSTART))
            board_.report_fault("ADC1: CR2 0x%08X asks for work with the converter off", value);
        converting_ = false;
        t.cancel(rstcal_event_);
        t.cancel(cal_event_);
        t.cancel(eoc_event_);
        return;
    }
    const bool was_on = old & ADC_CR2_ADON;
    // ADON written 1 again, with no other bit changed, starts a conversion.
    const bool adon_trigger = was_on && value == old;
    // CAL and RSTCAL are cleared by the hardware only.
    cr2_ = value | (old & (ADC_CR2_CAL | ADC_CR2_RSTCAL));
    if (!was_on) {
        on_since_ = t.now();
        rstcal_done_ = calibrated_ = false;
    }
    if ((value & ADC_CR2_RSTCAL) && !(old & ADC_CR2_RSTCAL)) {
        rstcal_done_ = calibrated_ = false;
        if (!stuck_) t.schedule(rstcal_event_, t.now() + RSTCAL_ADC_CYCLES * adc_cycle());
    }
    if ((value & ADC_CR2_CAL) && !(old & ADC_CR2_CAL)) {
        if (!was_on || t.now() < on_since_ + CAL_AFTER_ADON_CYCLES * adc_cycle())
            board_.report_fault("ADC1: calibration started less than two ADC cycles after ADON");
        cal_after_rstcal_ = rstcal_done_;
        calibrated_ = false;
        if (!stuck_) t.schedule(cal_event_, t.now() + CAL_ADC_CYCLES * adc_cycle());
    }
    if (value & ADC_CR2_SWSTART) {
        // SWSTART is an external trigger event: it needs EXTTRIG and EXTSEL = 111, and it
        // reads 0 again as soon as the conversion starts.
        if ((value & ADC_CR2_EXTTRIG) && (value & ADC_CR2_EXTSEL) == EXTSEL_SWSTART) {
            cr2_ &= ~ADC_CR2_SWSTART;
            start_conversion();
        } else {
            board_.report_fault("ADC1: SWSTART set while it is not the selected trigger");
        }
    } else if (adon_trigger) {
        start_conversion();
    }
}

std::uint32_t Adc::read(std::uint32_t off, unsigned) {
    if (!(board_.rcc.apb2enr() & RCC_APB2ENR_ADC1EN)) {
        board_.report_fault("ADC1: read at offset 0x%02X while its clock is off", off);
        return 0;
    }
    ++reads_;
    std::optional<std::uint32_t> v = value(off);
    if (!v) {
        board_.report_fault("ADC1: read at unmodelled offset 0x%03X", off);
        return 0;
    }
    if ((off & ~3u) == 0x4C) sr_ &= ~ADC_SR_EOC;
    return *v;
}

std::optional<std::uint32_t> Adc::peek(std::uint32_t off, unsigned) const {
    std::optional<std::uint32_t> v = value(off);
    if (v && !(board_.rcc.apb2enr() & RCC_APB2ENR_ADC1EN)) return 0;
    return v;
}

std::optional<std::uint32_t> Adc::value(std::uint32_t off) const {
    switch (off & ~3u) {
        case 0x00:
            return sr_;
        case 0x04:
            return cr1_;
        case 0x08:
            return cr2_;
        case 0x0C:
            return smpr1_;
        case 0x10:
            return smpr2_;
        case 0x2C:
            return sqr1_;
        case 0x30:
            return sqr2_;
        case 0x34:
            return sqr3_;
        case 0x4C:
            return dr_;
        default:
            return std::nullopt;
    }
}

void Adc::write(std::uint32_t off, std::uint32_t value, unsigned) {
    if (!(board_.rcc.apb2enr() & RCC_APB2ENR_ADC1EN)) {
        board_.report_fault("ADC1: write of 0x%08X at offset 0x%02X while its clock is off", value,
                            off);
        return;
    }
    switch (off & ~3u) {
        case 0x00:
            sr_ &= value | ~SR_FLAGS;
            return;
        case 0x04:
            cr1_ = value & CR1_MASK;
            return;
        case 0x08:
            write_cr2(value);
            return;
        case 0x0C:
            smpr1_ = value & 0x00FF'FFFFu;
            return;
        case 0x10:
            smpr2_ = value & 0x3FFF'FFFFu;
            return;
        case 0x2C:
            sqr1_ = value & 0x00FF'FFFFu;
            return;
        case 0x30:
            sqr2_ = value & 0x3FFF'FFFFu;
            return;
        case 0x34:
            sqr3_ = value & 0x3FFF'FFFFu;
            return;
        default:
            board_.report_fault("ADC1: write at unmodelled offset 0x%03X", off);
            return;
    }
}

}  // namespace sim
