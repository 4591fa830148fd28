// The backup domain: PWR_CR (DBP), BKP_DR1..10, RCC_BDCR and the RTC. It keeps its state
// through resets and power cycles while the backup supply lasts.
// (Model to be completed.)
#pragma once
#include <cstdint>

#include "sim/mcu/bus.hpp"

namespace sim {

class Board;

class BackupDomain {
public:
    explicit BackupDomain(Board& board);

    std::uint32_t read_bdcr();
    void write_bdcr(std::uint32_t value);

    void system_reset();  // a core reset: PWR_CR clears, the domain itself is kept
    void power_off();     // main power gone: the domain runs on the backup supply
    void power_on();      // main power back: fresh if the backup supply was lost meanwhile
    void lose_backup();   // `backup lost`: the next power-on finds the domain fresh

    std::uint32_t rtc_counter() const;
    void set_rtc_counter(std::uint32_t seconds);
    std::uint16_t bkp(unsigned n) const;  // n = 1..10
    void set_bkp(unsigned n, std::uint16_t value);

private:
    Board& board_;
};

}  // namespace sim
