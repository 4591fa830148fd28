// TIM3: the sounder's timer. Up-counting counter with the prescaler (always preloaded,
// taking effect at the update event) and the auto-reload (preloaded while ARPE is set);
// channels 1 to 4 as outputs in PWM mode 1 or 2 (or forced or frozen), with compare preload
// (OCxPE) taking effect at the update event, polarity and enable from CCER, and UG.
// Channel 1 drives PA6 and channel 2 PA7 through the pins' alternate function.
//
// The counter is computed from time, and so are the output levels: no event is posted per
// PWM edge. The one event the model posts is the update that follows a write to a preloaded
// register, so that the new value takes effect on time; while nothing waits, it posts none.
// Interrupts, DMA, slave modes, input capture, down- and centre-aligned counting and the
// compare-match output modes are not modelled; using them is reported as a fault.
#pragma once
#include <array>
#include <cstdint>

#include "sim/mcu/bus.hpp"
#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class Tim3 : public Device {
  public:
    static constexpr std::uint32_t BASE = 0x4000'0400;
    static constexpr unsigned CHANNELS = 4;

    explicit Tim3(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;

    bool running() const { return cr1_ & 1u; }
    std::uint16_t counter() const;
    std::uint32_t prescaler() const { return psc_active_; }                   // in force
    std::uint32_t auto_reload() const { return arr_active_; }                 // in force
    std::uint32_t compare(unsigned ch) const { return ccr_active_[ch - 1]; }  // in force
    // The level channel ch (1..4) puts out now: low while its output is disabled.
    bool output(unsigned ch) const;
    // Channel ch puts out a square wave: counter running, output on, PWM with a compare
    // value in force that is neither 0 nor beyond the period.
    bool sounding(unsigned ch) const;
    bool channel2_sounding() const { return sounding(2); }
    std::uint64_t updates() const;  // update events since reset
    // Cycles since the counter took its present value (0 to prescaler()): with counter(),
    // when the count next changes, for a probe that traces the outputs.
    Cycles phase() const { return position().phase; }

  private:
    struct Position {
        std::uint32_t cnt;
        Cycles phase;           // cycles since the counter took this value
        std::uint64_t updates;  // update events since reset
    };
    Position position() const;
    bool counting() const { return running() && arr_active_ != 0; }
    unsigned mode(unsigned ch) const;   // OCxM
    bool reference(unsigned ch) const;  // OCxREF
    bool preload_waiting() const;
    void move_to(const Position& p);
    void schedule_update();
    void update_event();
    void on_update();
    void check_ccmr(std::uint32_t value, unsigned first_channel);

    Board& board_;
    Timeline::EventId update_event_;
    std::uint32_t cr1_ = 0, cr2_ = 0, ccer_ = 0;
    std::array<std::uint32_t, 2> ccmr_{};
    std::uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0xFFFF, arr_active_ = 0xFFFF;
    std::array<std::uint32_t, CHANNELS> ccr_{}, ccr_active_{};
    std::array<bool, CHANNELS> frozen_ref_{};
    // The counter held base_cnt_ from base_time_ on, with the prescaler at its start; it
    // counts every (psc_active_ + 1) cycles since. Stopped, it holds base_cnt_ and the
    // prescaler stays stopped_phase_ cycles into its count.
    std::uint32_t base_cnt_ = 0;
    Cycles base_time_ = 0;
    Cycles stopped_phase_ = 0;
    std::uint64_t updates_before_base_ = 0;
};

}  // namespace sim
