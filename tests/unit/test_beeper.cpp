// The sounder: TIM3's square wave on PA6, the tone and its cadence on PA7, and the pulse
// clicks, as the piezo hears them.
#include <vector>

#include "board/beeper.hpp"
#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"
#include "measure/pulse.hpp"
#include "startup/main_loop.hpp"
#include "ui/keys.hpp"

namespace {

struct Phase {
    unsigned first, last;  // ticks counted from the switch-on
    bool tone;
};

class Sounder : public BoardTest {
  protected:
    void SetUp() override {
        beeper_init();
        keys_init();  // the tick scans the keys: their port's clock on
        systick_start(10000);
        // Stand half a millisecond past a tick: far enough for a compare value written in
        // the tick to reach the pin (at the next TIM3 update, within 250 us).
        while (tick_count == 0) idle(sim::us(100));
        idle(sim::us(500));
    }

    // Runs tick after tick from the present one, checking the tone after each.
    void expect_phases(const std::vector<Phase>& phases) {
        unsigned tick = 0;
        for (const Phase& p : phases) {
            for (; tick < p.last;) {
                idle_ticks(1);
                ++tick;
                ASSERT_EQ(board.piezo.tone(), p.tone) << "tick " << tick << " after switch-on";
            }
        }
    }

    // The 4 kHz, 50 % wave on PA6: a rising edge every 250 us, high for 125 us of each.
    void expect_square_wave_on_pa6() {
        std::vector<sim::Cycles> rises;
        unsigned high = 0, samples = 0;
        bool last = board.gpioa.level(6);
        for (unsigned i = 0; i < 1400; ++i) {
            idle(sim::us(1));
            bool now = board.gpioa.level(6);
            if (now && !last) rises.push_back(board.timeline.now());
            if (!rises.empty() && rises.size() < 5) {
                ++samples;
                high += now;
            }
            last = now;
        }
        ASSERT_GE(rises.size(), 5u);
        for (unsigned i = 1; i < rises.size(); ++i)
            EXPECT_EQ(rises[i] - rises[i - 1], sim::us(250)) << "period " << i;
        EXPECT_EQ(samples, 1000u);  // four periods
        EXPECT_NEAR(high, 500u, 1u);
    }
};

TEST_F(Sounder, InitSetsUpBothChannels) {
    EXPECT_EQ(TIM3_CR1.read(), 0x0081u);
    EXPECT_EQ(TIM3_CCMR1.read(), 0x6868u);
    EXPECT_EQ(TIM3_CCER.read(), 0x0001u);
    EXPECT_EQ(TIM3_PSC.read(), 9u);
    EXPECT_EQ(TIM3_ARR.read(), 199u);
    EXPECT_EQ(TIM3_CCR1.read(), 100u);
    EXPECT_EQ(TIM3_CCR2.read(), 0u);
    EXPECT_EQ(board.gpioa.nibble(6), 0x9u);
    EXPECT_EQ(board.gpioa.nibble(7), 0x1u);
    EXPECT_FALSE(board.piezo.tone());
}

TEST_F(Sounder, Pa6CarriesTheSquareWaveWhateverTheToneDoes) {
    expect_square_wave_on_pa6();
    beeper_set(1);
    idle_ticks(30);
    expect_square_wave_on_pa6();
    beeper_set(0);
    idle_ticks(3);
    expect_square_wave_on_pa6();
}

TEST_F(Sounder, SwitchingOnAndOffMovesPa7BetweenTheToneAndThePlainOutput) {
    for (std::uint8_t on : {1, 2, 255}) {
        beeper_set(on);
        EXPECT_EQ(TIM3_CCER.read(), 0x0011u) << "on = " << int(on);
        EXPECT_EQ(board.gpioa.nibble(7), 0x9u) << "on = " << int(on);
        EXPECT_EQ(TIM3_CR1.read(), 0x0081u);
        beeper_set(0);
        EXPECT_EQ(TIM3_CCER.read(), 0x0001u);
        EXPECT_EQ(board.gpioa.nibble(7), 0x1u);
    }
}

class SounderCadence : public Sounder, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(SounderCadence, FromResetSilent25TicksThenTone26InA51TickCycle) {
    beeper_set(GetParam());
    EXPECT_FALSE(board.piezo.tone());
    expect_phases({{1, 25, false},
                   {26, 51, true},
                   {52, 76, false},
                   {77, 102, true},
                   {103, 127, false},
                   {128, 153, true},
                   {154, 160, false}});
}

INSTANTIATE_TEST_SUITE_P(AnyNonZero, SounderCadence, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<std::uint8_t>& case_info) {
                             return "on" + std::to_string(case_info.param);
                         });

struct ResumeCase {
    const char* name;
    unsigned ticks_on;  // from reset, before the switch-off
    bool tone_at_once;  // right at the next switch-on
    std::vector<Phase> after;
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class SounderResume : public Sounder, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(SounderResume, CarriesOnWhereTheSwitchOffLeftIt) {
    const ResumeCase& c = GetParam();
    beeper_set(1);
    idle_ticks(c.ticks_on);
    beeper_set(0);
    EXPECT_FALSE(board.piezo.tone());
    // Switched off, the cadence stands still, however long.
    for (unsigned i = 0; i < 77; ++i) {
        idle_ticks(1);
        ASSERT_FALSE(board.piezo.tone()) << "tick " << i + 1 << " after switch-off";
    }
    beeper_set(1);
    EXPECT_EQ(board.piezo.tone(), c.tone_at_once);
    expect_phases(c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SounderResume,
    ::testing::Values(
        // Off 35 ticks in, 10 ticks into the tone: its 16 remaining ticks sound at once.
        ResumeCase{"MidTone", 35, true, {{1, 16, true}, {17, 41, false}, {42, 67, true}}},
        // The splash's 100 ticks leave the countdown at 2 with the tone in force.
        ResumeCase{"AfterTheSplash", 100, true, {{1, 2, true}, {3, 27, false}, {28, 53, true}}},
        // Off 10 ticks into the silence: 15 silent ticks remain.
        ResumeCase{"MidSilence", 10, false, {{1, 15, false}, {16, 41, true}, {42, 66, false}}}),
    [](const ::testing::TestParamInfo<ResumeCase>& case_info) { return case_info.param.name; });

TEST_F(Sounder, PulsesClickOnlyWhileTheToneIsOff) {
    pulse_input_init();
    meas_set_mode(INTEG_SHORT);
    board.tube.every(sim::ms(20) + 3);

    idle(sim::ms(500));
    ASSERT_GT(board.tube.pulses(), 20u);
    EXPECT_EQ(board.piezo.clicks(), board.tube.pulses());

    // Sounding and silent phases alike: PA7 follows TIM3, the pulses only flip ODR bit 7.
    std::uint64_t before = board.tube.pulses();
    bool odr_before = board.gpioa.odr(7);
    board.piezo.clear_clicks();
    beeper_set(1);
    idle(sim::ms(1010));
    std::uint64_t during = board.tube.pulses() - before;
    ASSERT_GT(during, 40u);
    EXPECT_EQ(board.piezo.clicks(), 0u);
    EXPECT_EQ(board.gpioa.odr(7), odr_before != bool(during & 1));

    // Switched off, the pin takes the level ODR bit 7 holds, and every pulse clicks again.
    beeper_set(0);
    EXPECT_EQ(board.gpioa.level(7), board.gpioa.odr(7));
    board.piezo.clear_clicks();
    before = board.tube.pulses();
    idle(sim::ms(500));
    EXPECT_GT(board.tube.pulses(), before);
    EXPECT_EQ(board.piezo.clicks(), board.tube.pulses() - before);
}

}  // namespace
