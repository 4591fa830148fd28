// ADC1: power-up, reset calibration and calibration with their times, single conversion of
// the regular sequence started by ADON or SWSTART, its sampling and conversion time from
// ADCCLK, EOC set at the end and cleared by reading DR. Only channel 5 (PA5, the battery
// divider) has something connected. Scan, continuous, dual and injected modes are not
// modelled: asking for them is reported.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/mcu/bus.hpp"
#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class Adc : public Device {
  public:
    static constexpr std::uint32_t BASE = 0x4001'2400;
    static constexpr Cycles T_STAB = us(1);               // power-up to first conversion
    static constexpr unsigned RSTCAL_ADC_CYCLES = 4;      // calibration registers cleared
    static constexpr unsigned CAL_ADC_CYCLES = 83;        // tCAL
    static constexpr unsigned CAL_AFTER_ADON_CYCLES = 2;  // ADON held before CAL may be set

    explicit Adc(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;

    // Board fault: a converter that never finishes. Whatever it starts while stuck (reset
    // calibration, calibration, conversion) hangs; when released, it runs its full time.
    void set_stuck(bool stuck);
    bool stuck() const { return stuck_; }

    bool powered() const { return cr2_ & 1u; }
    // A calibration has finished after a finished reset calibration, since power-up.
    bool calibrated() const { return calibrated_; }
    std::uint64_t conversions() const { return conversions_; }  // conversions started
    std::uint64_t reads() const { return reads_; }              // register reads served
    // One ADCCLK period in core cycles (PCLK2 runs at the core clock here).
    Cycles adc_cycle() const;
    // A probe on the result: called at the end of every conversion with the value converted
    // (0..4095, before alignment).
    void listen(std::function<void(std::uint16_t)> fn) { listeners_.push_back(std::move(fn)); }

  private:
    std::optional<std::uint32_t> value(std::uint32_t offset) const;
    void write_cr2(std::uint32_t value);
    void start_conversion();
    void end_conversion();
    Cycles conversion_time() const;

    Board& board_;
    Timeline::EventId rstcal_event_, cal_event_, eoc_event_;
    std::uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, smpr1_ = 0, smpr2_ = 0;
    std::uint32_t sqr1_ = 0, sqr2_ = 0, sqr3_ = 0, dr_ = 0;
    Cycles on_since_ = 0;
    bool converting_ = false;
    bool rstcal_done_ = false, cal_after_rstcal_ = false, calibrated_ = false;
    bool stuck_ = false;
    std::uint64_t conversions_ = 0, reads_ = 0;
    std::vector<std::function<void(std::uint16_t)>> listeners_;
};

}  // namespace sim
