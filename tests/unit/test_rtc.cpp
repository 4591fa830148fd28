// The real-time clock and the backup data registers, driven through the backup domain's model.
#include "time/rtc.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

// The LSE cycle boundaries up to core cycle t (32768 Hz against the 8 MHz core).
std::uint64_t lse_cycles_by(sim::Cycles t) {
    return t * 32'768 / 8'000'000;
}

class Rtc : public BoardTest {
  protected:
    const std::vector<sim::BackupDomain::Write>& writes() { return board.backup.writes(); }
    // The first journal entry at or after position `from` naming `reg`; -1 if none.
    int find(const std::string& reg, std::size_t from = 0) {
        for (std::size_t i = from; i < writes().size(); ++i)
            if (writes()[i].reg == reg) return static_cast<int>(i);
        return -1;
    }
    void start_clock() {
        ASSERT_EQ(rtc_start(), 0);
        rtc_write(1'222'272'738);
    }
};

}  // namespace

TEST_F(Rtc, BackupRegisterIndexOutsideOneToTenSelectsNothing) {
    rtc_enable_access();
    for (unsigned n = 1; n <= 10; ++n)
        board.backup.set_bkp(n, static_cast<std::uint16_t>(0xA000 + n));
    for (std::uint8_t index : {0, 11, 12, 255}) {
        EXPECT_EQ(bkp_read(index), 0u) << int(index);
        bkp_write(index, 0x5A5A);
    }
    for (unsigned n = 1; n <= 10; ++n) EXPECT_EQ(board.backup.bkp(n), 0xA000 + n) << n;
}

TEST_F(Rtc, BackupRegistersHoldEachValueApart) {
    rtc_enable_access();
    for (std::uint16_t v : {0x0000, 0x0001, 0x00FF, 0x7FFF, 0x8000, 0xFFFF}) {
        for (std::uint8_t n = 1; n <= 10; ++n) {
            bkp_write(n, v);
            EXPECT_EQ(bkp_read(n), v);
            EXPECT_EQ(board.backup.bkp(n), v);
        }
    }
    // Distinct values show that no index reaches another register.
    for (std::uint8_t n = 1; n <= 10; ++n) bkp_write(n, static_cast<std::uint16_t>(0x1111 * n));
    for (std::uint8_t n = 1; n <= 10; ++n) EXPECT_EQ(bkp_read(n), 0x1111 * n);
}

TEST_F(Rtc, EnableAccessOpensTheDomainAndTouchesNothingElse) {
    board.backup.set_rtc_counter(1'000'000);
    board.backup.record_writes(true);
    rtc_enable_access();
    EXPECT_TRUE(RCC_APB1ENR.read() & RCC_APB1ENR_PWREN);
    EXPECT_TRUE(RCC_APB1ENR.read() & RCC_APB1ENR_BKPEN);
    EXPECT_TRUE(board.backup.dbp());
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].reg, "PWR_CR");
    EXPECT_EQ(board.backup.bdcr(), 0u);
    EXPECT_EQ(board.backup.rtc_counter(), 1'000'000u);
}

TEST_F(Rtc, StartRunsTheConfigurationSequenceInOrder) {
    board.backup.set_rtc_counter(12'345);
    board.backup.set_bkp(4, 0x4444);
    board.backup.record_writes(true);
    ASSERT_EQ(rtc_start(), 0);

    // Each step needs the one before it: write access before the oscillator, the oscillator
    // ready before it is selected, the interface synchronised before configuration mode.
    struct Step {
        const char* reg;
        std::uint32_t mask, bits;
    };
    const Step steps[] = {
        {"PWR_CR", PWR_CR_DBP, PWR_CR_DBP},
        {"RCC_BDCR", RCC_BDCR_LSEON, 0},
        {"RCC_BDCR", RCC_BDCR_LSEON, RCC_BDCR_LSEON},
        {"RCC_BDCR", RCC_BDCR_RTCSEL | RCC_BDCR_RTCEN, 0},
        {"RCC_BDCR", RCC_BDCR_RTCSEL | RCC_BDCR_RTCEN, RCC_BDCR_RTCSEL_0},
        {"RCC_BDCR", RCC_BDCR_RTCSEL | RCC_BDCR_RTCEN, RCC_BDCR_RTCSEL_0 | RCC_BDCR_RTCEN},
        {"RTC_CRL", RTC_CRL_RSF | RTC_CRL_CNF, 0},
        {"RTC_CRL", RTC_CRL_CNF, RTC_CRL_CNF},
        {"RTC_PRLH", 0xFFFF, 0x0000},
        {"RTC_PRLL", 0xFFFF, 0x8000},
        {"RTC_CRL", RTC_CRL_CNF, 0},
    };
    ASSERT_EQ(writes().size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(writes()[i].reg, steps[i].reg) << "step " << i;
        EXPECT_EQ(writes()[i].value & steps[i].mask, steps[i].bits) << "step " << i;
    }
    // The oscillator is selected only after its start-up time, and configuration mode is
    // entered only after an RTC clock edge has set RSF again.
    EXPECT_GE(writes()[4].at - writes()[2].at, board.settings.lse_startup);
    EXPECT_GT(lse_cycles_by(writes()[7].at), lse_cycles_by(writes()[6].at));

    EXPECT_EQ(board.backup.bdcr(),
              RCC_BDCR_LSEON | RCC_BDCR_LSERDY | RCC_BDCR_RTCSEL_0 | RCC_BDCR_RTCEN);
    EXPECT_EQ(board.backup.rtc_prescaler(), 0x8000u);
    EXPECT_FALSE(board.backup.rtc_configuration_mode());
    EXPECT_FALSE(board.backup.rtc_write_in_progress());  // returned only once the load was done
    EXPECT_TRUE(board.backup.rtc_clock_running());
    EXPECT_EQ(board.backup.rtc_counter(), 12'345u);
    EXPECT_EQ(board.backup.bkp(4), 0x4444u);
}

TEST_F(Rtc, StartGivesUpAfterFiveMillionReadsWithoutACrystal) {
    board.settings.lse_fitted = false;
    board.backup.record_writes(true);
    EXPECT_EQ(rtc_start(), -1);
    // Nothing is written after LSEON is set: the reads since are all polls of LSERDY.
    EXPECT_EQ(board.backup.bdcr_reads_since_write(), 5'000'000u);
    EXPECT_EQ(board.backup.bdcr(), RCC_BDCR_LSEON);
    ASSERT_FALSE(writes().empty());
    EXPECT_EQ(writes().back().reg, "RCC_BDCR");
    EXPECT_EQ(find("RTC_CRL"), -1);
    EXPECT_EQ(find("RTC_PRLL"), -1);
}

TEST_F(Rtc, WriteStoresTheHighHalfFirstInsideConfigurationMode) {
    ASSERT_EQ(rtc_start(), 0);
    board.backup.record_writes(true);
    rtc_write(1'222'272'738);
    int enter = find("RTC_CRL");
    int high = find("RTC_CNTH");
    int low = find("RTC_CNTL");
    int leave = find("RTC_CRL", static_cast<std::size_t>(enter) + 1);
    ASSERT_GE(enter, 0);
    EXPECT_TRUE(writes()[enter].value & RTC_CRL_CNF);
    ASSERT_GT(high, enter);
    EXPECT_EQ(writes()[high].value, 0x48DAu);
    ASSERT_GT(low, high);
    EXPECT_EQ(writes()[low].value, 0x66E2u);
    ASSERT_GT(leave, low);
    EXPECT_FALSE(writes()[leave].value & RTC_CRL_CNF);
    EXPECT_EQ(board.backup.rtc_counter(), 1'222'272'738u);
    EXPECT_FALSE(board.backup.rtc_write_in_progress());
}

TEST_F(Rtc, WritesInARowEachWaitForTheOneBefore) {
    ASSERT_EQ(rtc_start(), 0);
    for (std::uint32_t v : {0u, 0xFFFFu, 0x10000u, 0xFFFF'FFFFu, 1'222'272'738u}) {
        rtc_write(v);
        std::uint32_t r = rtc_read();
        EXPECT_TRUE(r == v || r == v + 1) << v << " read " << r;
    }
}

TEST_F(Rtc, ClockCountsOncePer32769LseCycles) {
    start_clock();
    // 3600 s of 32768 Hz divided by 32769: 3599.89 counts.
    idle(sim::seconds(3600));
    EXPECT_EQ(rtc_read(), 1'222'272'738u + 3'599u);
    // 32769 s hold exactly 32768 periods.
    std::uint32_t before = rtc_read();
    idle(sim::seconds(32'769));
    EXPECT_EQ(rtc_read(), before + 32'768u);
}

TEST_F(Rtc, ReadTakesBothHalvesFromTheSameCount) {
    start_clock();
    // Place the carry from 0x0001FFFF to 0x00020000 at every cycle around the read in turn.
    for (sim::Cycles lead = 0; lead < 24; ++lead) {
        board.backup.set_rtc_counter(0x0001'FFFF);
        core.idle_until(board.backup.rtc_next_increment() - lead);
        std::uint32_t r = rtc_read();
        EXPECT_TRUE(r == 0x0001'FFFFu || r == 0x0002'0000u)
            << "lead " << lead << ": 0x" << std::hex << r;
    }
}

TEST_F(Rtc, RestartOnARunningDomainKeepsTheCount) {
    // A domain whose mark was lost but whose clock runs: the oscillator restarts, the clock
    // source stays, the count is kept.
    start_clock();
    std::uint32_t before = rtc_read();
    ASSERT_EQ(rtc_start(), 0);
    EXPECT_GE(rtc_read(), before);
    EXPECT_LE(rtc_read(), before + 2);
    EXPECT_TRUE(board.backup.rtc_clock_running());
}
