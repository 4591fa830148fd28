// The state the port and the display show the engine's fast-forward of busy-waits: a status
// read leaves both as they were; what changes them, or records, shows in the port's digest;
// the display's answers hold until its busy flag clears, the port's while no alternate
// function drives a pin.
#include <gtest/gtest.h>

#include <functional>

#include "sim/board/board.hpp"

namespace {

constexpr std::uint32_t GPIOA = 0x4001'0800, GPIOB = 0x4001'0C00;
constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14;
constexpr std::uint32_t RCC_APB2ENR = 0x4002'1018, IOPAEN = 1u << 2, IOPBEN = 1u << 3;
constexpr std::uint32_t RS = 1u << 9, RW = 1u << 10, E = 1u << 11, BUSY = 1u << 15;

class Display : public ::testing::Test {
  protected:
    Display() {
        board.bus.write(RCC_APB2ENR, IOPAEN | IOPBEN, 4);
        // RS, R/W and E outputs, D4-D7 inputs with pull-ups, R/W high: a status read.
        board.bus.write(GPIOB + CRH, 0x8888'2224, 4);
        board.bus.write(GPIOB + ODR, 0xF000 | RW, 4);
    }
    sim::Digest digest() const {
        sim::Digest d;
        board.gpiob.digest(d);
        return d;
    }
    std::uint32_t strobe() {  // E high, the port read, E low
        board.bus.write(GPIOB + BSRR, E, 4);
        std::uint32_t v = board.bus.read(GPIOB + IDR, 4);
        board.bus.write(GPIOB + BRR, E, 4);
        return v;
    }
    sim::Board board;
};

TEST_F(Display, AStatusReadLeavesThePortAndTheDisplayAsTheyWere) {
    strobe();  // the first leaves the byte read in the display's output latch
    sim::Digest before = digest();
    EXPECT_TRUE(strobe() & BUSY) << "the display is in its internal reset";
    EXPECT_TRUE(digest() == before);
    board.bus.write(GPIOB + BSRR, RW, 4);  // set again: no change
    EXPECT_TRUE(digest() == before);
}

// Each case: what is done before the strobe, and whether the strobe (or the write in place
// of it) then shows in the digest.
struct ChangeCase {
    const char* name;
    std::function<void(sim::Board&)> setup;
    std::function<void(sim::Board&)> act;
    bool changes;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class Changes : public Display, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Changes, ShowInTheDigest) {
    const ChangeCase& c = GetParam();
    strobe();
    if (c.setup) c.setup(board);
    sim::Digest before = digest();
    if (c.act)
        c.act(board);
    else
        strobe();
    EXPECT_EQ(!(digest() == before), c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    Port, Changes,
    ::testing::Values(
        ChangeCase{"status_read", nullptr, nullptr, false},
        // A data read moves the address counter.
        ChangeCase{"data_read", [](sim::Board& b) { b.bus.write(GPIOB + BSRR, RS, 4); }, nullptr,
                   true},
        // A listener without an owner may log: a strobe that reaches it is a change.
        ChangeCase{"anonymous_listener", [](sim::Board& b) { b.gpiob.listen(11, [](bool) {}); },
                   nullptr, true},
        // One whose owner is the display: only the display's state counts.
        ChangeCase{"owned_listener",
                   [](sim::Board& b) {
                       b.gpiob.listen(
                           11, [](bool) {}, &b.lcd);
                   },
                   nullptr, false},
        // The bus probe records writes, not reads.
        ChangeCase{"probe_on_a_read", [](sim::Board& b) { b.lcd.record_bus(true); }, nullptr,
                   false},
        ChangeCase{"probe_on_a_write", [](sim::Board& b) { b.lcd.record_bus(true); },
                   [](sim::Board& b) {
                       b.bus.write(GPIOB + BRR, RW, 4);
                       b.bus.write(GPIOB + BSRR, E, 4);
                       b.bus.write(GPIOB + BRR, E, 4);
                       b.bus.write(GPIOB + BSRR, RW, 4);
                   },
                   true},
        ChangeCase{"output_latch", nullptr,
                   [](sim::Board& b) { b.bus.write(GPIOB + BRR, 1u << 12, 4); }, true},
        ChangeCase{"a_part_drives_a_pin", nullptr,
                   [](sim::Board& b) { b.gpiob.drive(5, sim::Drive::Low); }, true}),
    [](const ::testing::TestParamInfo<ChangeCase>& case_info) {
        return std::string(case_info.param.name);
    });

TEST_F(Display, AnswersHoldUntilTheBusyFlagClears) {
    EXPECT_EQ(board.gpiob.steady_until(), sim::Hd44780::RESET_TIME);
    board.timeline.advance_to(sim::Hd44780::RESET_TIME - 1);
    EXPECT_TRUE(strobe() & BUSY);
    board.timeline.advance_to(sim::Hd44780::RESET_TIME);
    EXPECT_FALSE(strobe() & BUSY);
    EXPECT_EQ(board.gpiob.steady_until(), sim::NEVER);
}

TEST_F(Display, AnAlternateFunctionOutputMakesThePortUnsteady) {
    EXPECT_EQ(board.gpioa.steady_until(), sim::NEVER);
    // PA7 (TIM3_CH2 for the piezo) as an alternate-function push-pull output.
    board.bus.write(GPIOA + CRL, 0xB444'4444, 4);
    EXPECT_LE(board.gpioa.steady_until(), board.timeline.now());
}

// The start-up loops' models: a poll of RCC_BDCR and a watchdog refresh leave what decides
// the models' answers as it was, and what they do advance (the reads counted, the refresh
// count and time) the models advance themselves for passes counted without their accesses.
constexpr std::uint32_t RCC_APB1ENR = 0x4002'101C, PWREN = 1u << 28, BKPEN = 1u << 27;
constexpr std::uint32_t PWR_CR = 0x4000'7000, DBP = 1u << 8;
constexpr std::uint32_t RCC_BDCR = 0x4002'1020, LSEON = 1u << 0, LSERDY = 1u << 1;
constexpr std::uint32_t IWDG_KR = 0x4000'3000;

class StartUp : public ::testing::Test {
  protected:
    StartUp() {
        board.power_on();
        board.bus.write(RCC_APB1ENR, PWREN | BKPEN, 4);
        board.bus.write(PWR_CR, DBP, 4);
    }
    template <class Model>
    static sim::Digest digest(const Model& m) {
        sim::Digest d;
        m.digest(d);
        return d;
    }
    sim::Board board;
};

TEST_F(StartUp, OscillatorPollsAreCountedAndTheReadyFlagBoundsThem) {
    board.bus.write(RCC_BDCR, LSEON, 4);
    sim::Cycles ready = board.timeline.now() + board.settings.lse_startup;
    EXPECT_EQ(board.rcc.steady_until(), ready);
    sim::Digest before = digest(board.rcc);
    board.rcc.mark();
    EXPECT_FALSE(board.bus.read(RCC_BDCR, 4) & LSERDY);
    EXPECT_TRUE(digest(board.rcc) == before);
    board.rcc.repeat(999, 10);  // as 999 more polls would
    EXPECT_EQ(board.backup.bdcr_reads_since_write(), 1000u);
    board.timeline.advance_to(ready);
    EXPECT_TRUE(board.bus.read(RCC_BDCR, 4) & LSERDY);
    EXPECT_FALSE(digest(board.rcc) == before) << "the ready flag shows";
    EXPECT_EQ(board.rcc.steady_until(), sim::NEVER);
}

TEST_F(StartUp, RefreshesRepeatedMoveTheWatchdogsReset) {
    board.bus.write(IWDG_KR, 0xCCCC, 4);  // started
    board.timeline.advance_to(100);
    sim::Digest before = digest(board.iwdg);
    board.iwdg.mark();
    board.bus.write(IWDG_KR, 0xAAAA, 4);
    EXPECT_TRUE(digest(board.iwdg) == before) << "a refresh leaves it as the last one did";
    std::uint64_t refreshes = board.iwdg.refreshes();
    board.iwdg.repeat(50, 10);  // as 50 more refreshes, 10 cycles apart, would
    EXPECT_EQ(board.iwdg.refreshes(), refreshes + 50);
    sim::Cycles last = 100 + 50 * 10;
    EXPECT_EQ(board.iwdg.last_refresh(), last);
    board.timeline.advance_to(last + board.iwdg.timeout() - 1);
    EXPECT_EQ(board.resets(sim::ResetCause::Watchdog), 0u);
    board.timeline.advance_to(last + board.iwdg.timeout());
    EXPECT_EQ(board.resets(sim::ResetCause::Watchdog), 1u);
}

TEST_F(StartUp, TheWatchdogsKeysShowInItsDigest) {
    board.bus.write(IWDG_KR, 0xCCCC, 4);
    sim::Digest before = digest(board.iwdg);
    board.bus.write(IWDG_KR, 0x5555, 4);  // unlocked: the next write to IWDG_PR or RLR holds
    EXPECT_FALSE(digest(board.iwdg) == before);
}

}  // namespace
