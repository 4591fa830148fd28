// The backup domain's model: what the hardware does with the firmware's accesses, and what
// it keeps through resets and power cycles.
#include <cstdint>
#include <functional>
#include <string>

#include "fixture.hpp"
#include "hw/registers.hpp"
#include "sim/stm32/backup_domain.hpp"
#include "time/rtc.hpp"

namespace {

constexpr sim::Cycles LSE_CYCLE = 245;  // 244.14 core cycles, rounded up

class BackupDomainModel : public BoardTest {
  protected:
    void open_access() {
        RCC_APB1ENR.set(RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN);
        PWR_CR.set(PWR_CR_DBP);
    }
    void expect_fault(const std::string& part) {
        ASSERT_EQ(board.faults().size(), 1u) << "expected one fault naming " << part;
        EXPECT_NE(board.faults()[0].find(part), std::string::npos) << board.faults()[0];
        board.clear_faults();
    }
    void power_cycle(sim::Cycles off_for) {
        board.power_off();
        board.timeline.advance(off_for);
        board.power_on();
    }
    void expect_fresh() {
        for (unsigned n = 1; n <= 10; ++n) EXPECT_EQ(board.backup.bkp(n), 0u) << n;
        EXPECT_EQ(board.backup.bdcr(), 0u);
        EXPECT_EQ(board.backup.rtc_counter(), 0u);
        EXPECT_EQ(board.backup.rtc_prescaler(), 0x8000u);
        EXPECT_FALSE(board.backup.rtc_clock_running());
    }
};

}  // namespace

TEST_F(BackupDomainModel, AccessesTheHardwareWouldIgnoreAreReported) {
    struct Case {
        const char* what;
        std::function<void()> act;
        const char* fault;
        std::function<bool()> unchanged;
    };
    const Case cases[] = {
        {"PWR_CR without PWREN", [] { PWR_CR.write(PWR_CR_DBP); }, "PWREN",
         [this] { return !board.backup.dbp(); }},
        {"BKP_DR1 without the clocks", [] { BKP_DR[1].write(0x1234); }, "clocks are off",
         [this] { return board.backup.bkp(1) == 0; }},
        {"BKP_DR1 read without the clocks", [] { (void)BKP_DR[1].read(); }, "clocks are off",
         [] { return true; }},
        {"RTC_CNTL read without the clocks", [] { (void)RTC_CNTL.read(); }, "clocks are off",
         [] { return true; }},
        {"BKP_DR1 without DBP",
         [] {
             RCC_APB1ENR.set(RCC_APB1ENR_PWREN | RCC_APB1ENR_BKPEN);
             BKP_DR[1].write(0x1234);
         },
         "without DBP", [this] { return board.backup.bkp(1) == 0; }},
        {"RCC_BDCR without DBP", [] { RCC_BDCR.write(RCC_BDCR_LSEON); }, "without DBP",
         [this] { return board.backup.bdcr() == 0; }},
        {"RTC_CNTL outside configuration mode",
         [this] {
             open_access();
             RTC_CNTL.write(5);
         },
         "outside configuration mode", [this] { return board.backup.rtc_counter() == 0; }},
        {"RTC_CRL while RTOFF is low",
         [this] {
             open_access();
             RTC_CRL.set(RTC_CRL_CNF);
             RTC_CNTL.write(5);
             RTC_CRL.clear(RTC_CRL_CNF);  // with no RTC clock, the write never completes
             RTC_CRL.write(RTC_CRL_CNF);
         },
         "RTOFF", [this] { return !board.backup.rtc_configuration_mode(); }},
        {"RTCSEL changed once set",
         [this] {
             open_access();
             RCC_BDCR.write(RCC_BDCR_RTCSEL_0);
             RCC_BDCR.write(RCC_BDCR_RTCSEL_1);
         },
         "RTCSEL", [this] { return board.backup.bdcr() == RCC_BDCR_RTCSEL_0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.power_off();
        board.backup.lose_backup();
        board.power_on();
        c.act();
        expect_fault(c.fault);
        EXPECT_TRUE(c.unchanged());
    }
}

TEST_F(BackupDomainModel, ResetClearsWriteAccessAndKeepsTheDomain) {
    ASSERT_EQ(rtc_start(), 0);
    rtc_write(1'000'000);
    bkp_write(9, 0x0102);
    board.system_reset();
    EXPECT_FALSE(board.backup.dbp());
    EXPECT_EQ(board.backup.bkp(9), 0x0102u);
    EXPECT_EQ(board.backup.bdcr(),
              RCC_BDCR_LSEON | RCC_BDCR_LSERDY | RCC_BDCR_RTCSEL_0 | RCC_BDCR_RTCEN);
    EXPECT_TRUE(board.backup.rtc_clock_running());
    EXPECT_EQ(board.backup.rtc_counter(), 1'000'000u);
}

TEST_F(BackupDomainModel, ClockCountsOnTheBackupSupplyWhileThePowerIsOff) {
    ASSERT_EQ(rtc_start(), 0);
    rtc_write(1'222'272'738);
    bkp_write(1, 0xBEEF);
    power_cycle(sim::seconds(3600));
    // An hour less 30 ppm: 3600 s x 32768 Hz / 32769 = 3599.89 counts.
    EXPECT_EQ(board.backup.rtc_counter(), 1'222'272'738u + 3'599u);
    EXPECT_EQ(board.backup.bkp(1), 0xBEEFu);
    EXPECT_TRUE(board.backup.lse_ready());
}

TEST_F(BackupDomainModel, LostBackupSupplyLeavesAFreshDomain) {
    ASSERT_EQ(rtc_start(), 0);
    rtc_write(1'222'272'738);
    bkp_write(10, 6522);
    // While the main power is on it feeds the domain; the loss shows at the next power-on.
    board.backup.lose_backup();
    board.system_reset();
    EXPECT_EQ(board.backup.bkp(10), 6522u);
    power_cycle(sim::seconds(1));
    expect_fresh();

    // Lost while the power is off: the same. A new battery keeps the domain again.
    open_access();
    bkp_write(10, 6522);
    board.power_off();
    board.backup.lose_backup();
    board.power_on();
    expect_fresh();
    open_access();
    bkp_write(10, 6522);
    power_cycle(sim::seconds(1));
    EXPECT_EQ(board.backup.bkp(10), 6522u);
}

TEST_F(BackupDomainModel, LseReadyAfterItsStartUpTimeAndNeverWithoutACrystal) {
    open_access();
    board.backup.record_writes(true);
    RCC_BDCR.set(RCC_BDCR_LSEON);
    sim::Cycles on = board.backup.writes().back().at;
    board.timeline.advance_to(on + board.settings.lse_startup - 1);
    EXPECT_FALSE(RCC_BDCR.read() & RCC_BDCR_LSERDY);
    board.timeline.advance_to(on + board.settings.lse_startup);
    EXPECT_TRUE(RCC_BDCR.read() & RCC_BDCR_LSERDY);

    RCC_BDCR.clear(RCC_BDCR_LSEON);
    EXPECT_FALSE(RCC_BDCR.read() & RCC_BDCR_LSERDY);
    board.settings.lse_fitted = false;
    RCC_BDCR.set(RCC_BDCR_LSEON);
    board.timeline.advance(sim::seconds(60));
    EXPECT_FALSE(RCC_BDCR.read() & RCC_BDCR_LSERDY);
}

TEST_F(BackupDomainModel, RsfIsSetAgainAtTheNextRtcClockEdge) {
    ASSERT_EQ(rtc_start(), 0);
    RTC_CRL.clear(RTC_CRL_RSF);
    EXPECT_FALSE(RTC_CRL.read() & RTC_CRL_RSF);
    board.timeline.advance(LSE_CYCLE);
    EXPECT_TRUE(RTC_CRL.read() & RTC_CRL_RSF);

    // Without an RTC clock nothing synchronises.
    RCC_BDCR.clear(RCC_BDCR_RTCEN);
    RTC_CRL.clear(RTC_CRL_RSF);
    board.timeline.advance(sim::seconds(1));
    EXPECT_FALSE(RTC_CRL.read() & RTC_CRL_RSF);
}

TEST_F(BackupDomainModel, ConfigurationWritesTakeEffectWhenTheModeIsLeft) {
    ASSERT_EQ(rtc_start(), 0);
    std::uint32_t before = board.backup.rtc_counter();
    RTC_CRL.set(RTC_CRL_CNF);
    RTC_CNTH.write(0x0001);
    RTC_CNTL.write(0x0002);
    EXPECT_EQ(board.backup.rtc_counter(), before);
    EXPECT_TRUE(RTC_CRL.read() & RTC_CRL_RTOFF);
    RTC_CRL.clear(RTC_CRL_CNF);
    EXPECT_FALSE(RTC_CRL.read() & RTC_CRL_RTOFF);
    EXPECT_EQ(board.backup.rtc_counter(), before);
    board.timeline.advance(3 * LSE_CYCLE);
    EXPECT_TRUE(RTC_CRL.read() & RTC_CRL_RTOFF);
    EXPECT_EQ(board.backup.rtc_counter(), 0x0001'0002u);
    // The divider starts a whole period afresh with the new count.
    EXPECT_GE(board.backup.rtc_divider(), 0x8000u - 1);
}

TEST_F(BackupDomainModel, StoppedClockHoldsItsCountAndBackupResetClearsTheDomain) {
    ASSERT_EQ(rtc_start(), 0);
    rtc_write(500);
    RCC_BDCR.clear(RCC_BDCR_RTCEN);
    board.timeline.advance(sim::seconds(10));
    EXPECT_EQ(board.backup.rtc_counter(), 500u);

    bkp_write(3, 0x3333);
    RCC_BDCR.set(RCC_BDCR_BDRST);
    RCC_BDCR.clear(RCC_BDCR_BDRST);
    expect_fresh();
    // The clock source can be chosen again.
    RCC_BDCR.write(RCC_BDCR_RTCSEL_0);
    EXPECT_EQ(board.backup.bdcr(), RCC_BDCR_RTCSEL_0);
}

TEST_F(BackupDomainModel, CrystalRemovedWhileOffStopsTheClock) {
    ASSERT_EQ(rtc_start(), 0);
    rtc_write(500);
    board.power_off();
    board.settings.lse_fitted = false;
    board.power_on();
    std::uint32_t held = board.backup.rtc_counter();
    board.timeline.advance(sim::seconds(10));
    EXPECT_EQ(board.backup.rtc_counter(), held);
    EXPECT_FALSE(board.backup.lse_ready());
}
