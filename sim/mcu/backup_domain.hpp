// The backup domain: PWR_CR (DBP), BKP_DR1..10, RCC_BDCR (LSE, RTC clock selection) and
// the RTC. It keeps its state through resets and power cycles while the backup supply lasts.
//
// The RTC core runs from the LSE at 32768 Hz. Its counter and divider are computed from the
// time base whenever they are looked at, exactly, in whole LSE cycles: nothing is scheduled
// per second, so an hour with the main power off costs nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/mcu/bus.hpp"
#include "sim/mcu/timeline.hpp"

namespace sim {

class Board;

class BackupDomain {
  public:
    static constexpr std::uint32_t LSE_HZ = 32'768;
    static constexpr std::uint32_t PWR_BASE = 0x4000'7000;
    static constexpr std::uint32_t BKP_BASE = 0x4000'6C00;
    static constexpr std::uint32_t RTC_BASE = 0x4000'2800;
    // A write to the RTC's counter, prescaler or alarm is carried out when configuration
    // mode is left and takes this many RTC clock cycles (RTOFF low meanwhile).
    static constexpr unsigned RTC_WRITE_CYCLES = 3;

    explicit BackupDomain(Board& board);
    BackupDomain(const BackupDomain&) = delete;
    BackupDomain& operator=(const BackupDomain&) = delete;

    // RCC_BDCR, forwarded by the RCC model.
    std::uint32_t read_bdcr();
    void write_bdcr(std::uint32_t value);

    void system_reset();  // a core reset: PWR_CR and the RTC's interface clear, the domain stays
    void power_off();     // main power gone: the domain runs on the backup supply
    void power_on();      // main power back: fresh if the backup supply was lost meanwhile
    void lose_backup();   // `backup lost`: the next power-on finds the domain fresh

    // Direct access for the bench and the tests (no access rules apply).
    std::uint32_t rtc_counter() const;
    void set_rtc_counter(std::uint32_t seconds);  // reloads the divider, as a written counter does
    std::uint16_t bkp(unsigned n) const;          // n = 1..10; 0 otherwise
    void set_bkp(unsigned n, std::uint16_t value);

    // What the hardware holds, for checks.
    std::uint32_t bdcr() const;  // RCC_BDCR as it would read now
    bool dbp() const;            // PWR_CR DBP
    bool lse_ready() const;
    bool rtc_clock_running() const;       // RTCCLK reaches the RTC core
    std::uint32_t rtc_prescaler() const;  // the reload value in force (RTC_PRL)
    std::uint32_t rtc_divider() const;    // RTC_DIV
    bool rtc_configuration_mode() const;  // CNF
    bool rtc_write_in_progress() const;   // RTOFF low
    Cycles rtc_next_increment() const;    // when the counter next advances; NEVER if stopped
    std::uint64_t bdcr_reads_since_write() const { return bdcr_reads_; }

    // A journal of the firmware's writes to the domain's registers (PWR_CR, RCC_BDCR, BKP_DRn,
    // RTC_*), in order, for the tests where the order of the writes is what matters.
    struct Write {
        std::string reg;
        std::uint32_t value;
        Cycles at;
    };
    void record_writes(bool on) { recording_ = on; }
    const std::vector<Write>& writes() const { return writes_; }
    void clear_writes() { writes_.clear(); }

  private:
    struct Port : Device {
        Port(BackupDomain& d, int which) : domain(d), which(which) {}
        std::uint32_t read(std::uint32_t offset, unsigned size) override;
        void write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
        std::optional<std::uint32_t> peek(std::uint32_t offset, unsigned size) const override;
        BackupDomain& domain;
        int which;
    };
    enum { PWR, BKP, RTC };

    // The RTC core's registers, which only a backup domain reset clears.
    struct Core {
        std::uint32_t cnt = 0;
        std::uint32_t prl = 0x8000;  // 20 bits
        std::uint32_t div = 0x8000;  // 20 bits
        std::uint32_t alr = 0xFFFF'FFFF;
    };
    // Counter, prescaler and alarm halves written in configuration mode, carried out later.
    struct Staged {
        unsigned mask = 0;  // bit per register: CNTH, CNTL, PRLH, PRLL, ALRH, ALRL
        std::uint16_t value[6] = {};
    };

    std::uint32_t pwr_read(std::uint32_t off);
    void pwr_write(std::uint32_t off, std::uint32_t value);
    std::uint32_t bkp_read(std::uint32_t off);
    void bkp_write(std::uint32_t off, std::uint32_t value);
    std::uint32_t rtc_read(std::uint32_t off);
    std::optional<std::uint32_t> pwr_peek(std::uint32_t off) const;
    std::optional<std::uint32_t> bkp_peek(std::uint32_t off) const;
    std::optional<std::uint32_t> rtc_peek(std::uint32_t off) const;
    void rtc_write(std::uint32_t off, std::uint32_t value);

    bool clocks_on() const;  // PWREN and BKPEN
    void note(const char* reg, std::uint32_t value);
    void fresh();             // the domain as after a backup domain reset
    void settle();            // bring the RTC core's state up to now
    void update_rtc_clock();  // after anything that may start or stop RTCCLK
    Core core_at(Cycles t) const;
    bool rsf_at(Cycles t) const;
    bool synced_at(Cycles t) const;
    Cycles write_done_at() const;  // end of the write in progress; NEVER if it cannot end

    Board& board_;
    Port pwr_port_{*this, PWR}, bkp_port_{*this, BKP}, rtc_port_{*this, RTC};

    // Supply.
    bool main_power_ = false;
    bool alive_ = false;        // the domain holds its state
    bool supply_lost_ = false;  // the backup battery is gone

    // PWR and BKP.
    std::uint32_t pwr_cr_ = 0, pwr_csr_ = 0;
    std::uint16_t dr_[11] = {};
    std::uint16_t bkp_rtccr_ = 0, bkp_cr_ = 0, bkp_csr_ = 0;

    // RCC_BDCR: LSEON, LSEBYP, RTCSEL, RTCEN, BDRST as written; LSERDY from the time.
    std::uint32_t bdcr_ = 0;
    Cycles lse_ready_at_ = NEVER;
    std::uint64_t bdcr_reads_ = 0;

    // RTC core: its registers were core_ at base_at_; RTCCLK runs from clk_on_ (NEVER: off).
    Core core_;
    Cycles base_at_ = 0;
    Cycles clk_on_ = NEVER;
    bool writing_ = false;   // a write is being carried out (RTOFF low)
    Cycles write_from_ = 0;  // when configuration mode was left
    Staged pending_;         // what that write carries

    // RTC APB1 interface (cleared by a system reset).
    std::uint16_t crh_ = 0;
    bool cnf_ = false;
    Staged staged_;
    bool rsf_ = false;     // RSF as of the last settle or clear
    Cycles rsf_from_ = 0;  // set again at the first RTCCLK edge after this
    bool synced_ = false;  // registers updated since the last system reset
    Cycles synced_from_ = 0;

    bool recording_ = false;
    std::vector<Write> writes_;
};

}  // namespace sim
