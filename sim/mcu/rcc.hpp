// RCC: oscillators (HSI, HSE with its start-up time, none without a crystal), the system
// clock switch, peripheral clock enables and resets. RCC_BDCR belongs to the backup domain
// and is forwarded to its model.
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"
#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class Rcc : public Device {
  public:
    static constexpr std::uint32_t BASE = 0x4002'1000;
    static constexpr std::uint32_t SIZE = 0x400;

    explicit Rcc(Board& board);
    void reset();

    std::uint32_t read(std::uint32_t offset, unsigned size) override;
    void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
    std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;

    std::uint32_t apb1enr() const { return apb1enr_; }
    std::uint32_t apb2enr() const { return apb2enr_; }
    bool hse_ready() const { return hse_ready_; }
    // 0 HSI, 1 HSE, 2 PLL: the clock that drives SYSCLK (SWS).
    unsigned system_clock() const { return sws_; }
    unsigned adc_prescaler() const;  // 2, 4, 6 or 8
    void note_watchdog_reset() { csr_ |= 1u << 29; }

  private:
    void hse_started();
    void try_switch();

    Board& board_;
    Timeline::EventId hse_event_;
    std::uint32_t cr_ = 0, cfgr_ = 0, apb1rstr_ = 0, apb2rstr_ = 0, ahbenr_ = 0x14;
    std::uint32_t apb1enr_ = 0, apb2enr_ = 0, csr_ = 0x0C00'0000;
    bool hse_ready_ = false;
    unsigned sws_ = 0;
};

}  // namespace sim
