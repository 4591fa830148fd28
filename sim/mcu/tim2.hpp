// TIM2: prescaler (preloaded, taking effect at the update event), counter with auto-reload,
// external clock mode 2 on ETR (PA0) with polarity, input capture 1 on TI1 (PA0) with
// polarity, DIER, SR flags (write 0 to clear), CCR1, the update on overflow, and the
// interrupt line to the NVIC (IRQ 28).
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"
#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class Tim2 : public Device {
  public:
    static constexpr std::uint32_t BASE = 0x4000'0000;
    static constexpr unsigned IRQ = 28;

    explicit Tim2(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;

    std::uint16_t counter() const;
    std::uint64_t captures() const { return captures_; }
    std::uint64_t overcaptures() const { return overcaptures_; }

  private:
    bool running() const { return cr1_ & 1u; }
    bool external_clock() const { return smcr_ & (1u << 14); }
    void rebase(std::uint16_t cnt);
    void schedule_overflow();
    void overflow();
    void update_event();
    void compare_match();
    void update_irq();
    void pin_changed(bool level);
    void count_edge();

    Board& board_;
    Timeline::EventId overflow_event_;
    std::uint32_t cr1_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccer_ = 0;
    std::uint32_t psc_ = 0, psc_active_ = 0, arr_ = 0xFFFF, arr_active_ = 0xFFFF, ccr1_ = 0;
    // Internal clock: the counter held base_cnt_ at base_time_ and counts every
    // (psc_active_ + 1) cycles since. External clock: base_cnt_ is the count itself.
    std::uint32_t base_cnt_ = 0;
    Cycles base_time_ = 0;
    std::uint32_t ext_prescale_ = 0;
    bool line_ = false;
    bool last_pin_ = false;
    std::uint64_t captures_ = 0, overcaptures_ = 0;
};

}  // namespace sim
