// The dose, maximum and alarm jobs, on readings set up in the counting mode (where the
// reading is the last window's count).
#include <vector>

#include "board/beeper.hpp"
#include "board/board.hpp"
#include "core/device_state.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"
#include "measure/dose.hpp"
#include "measure/pulse.hpp"
#include "startup/main_loop.hpp"
#include "time/rtc.hpp"
#include "ui/keys.hpp"

namespace {

struct Step {
    std::uint32_t tick;
    std::int32_t threshold, reading;
    std::uint8_t state;  // after the job
    bool sounding;
};

class Jobs : public BoardTest {
  protected:
    void SetUp() override {
        beeper_init();
        rtc_enable_access();  // the maximum job stores into the backup domain
        ring_window = 0;
    }
    static void reading(std::int32_t r) { count_result = static_cast<std::uint32_t>(r); }
    // The tone switched on: PA7 carries TIM3 channel 2, and channel 2 is on.
    bool sounder_on() {
        return board.gpioa.mode(7) == sim::PinMode::AltOutput && (TIM3_CCER.read() & TIM_CCER_CC2E);
    }
    void run(const char* name, std::uint8_t start_state, const std::vector<Step>& steps) {
        dev_state.alarm_state = start_state;
        for (const Step& s : steps) {
            tick_count = s.tick;
            dev_state.alarm_threshold = s.threshold;
            count_result = static_cast<std::uint32_t>(s.reading);
            max_alarm_job();
            EXPECT_EQ(dev_state.alarm_state, s.state) << name << ", tick " << s.tick;
            EXPECT_EQ(sounder_on(), s.sounding) << name << ", tick " << s.tick;
        }
    }
};

TEST_F(Jobs, DoseOfAnHourAtSixty) {
    reading(60);
    for (int minute = 0; minute < 60; ++minute) dose_job();
    EXPECT_EQ(dev_state.dose_acc, 3600u);
}

TEST_F(Jobs, DoseAddsTheReadingSignExtended) {
    dev_state.dose_acc = 10;
    reading(-1);
    dose_job();
    EXPECT_EQ(dev_state.dose_acc, 9u);
    reading(0);
    dose_job();
    EXPECT_EQ(dev_state.dose_acc, 9u);
}

struct MaxCase {
    const char* name;
    std::int32_t old_max, reading, new_max;
    bool taken;
};

// A higher reading becomes the maximum, with the clock's seconds, and both are kept in the
// backup registers (DR1/DR2 the rate, DR3/DR4 the time, low half first).
TEST_F(Jobs, MaximumTakesOnlyAHigherReading) {
    const MaxCase cases[] = {
        {"higher", 100, 101, 101, true},     {"equal", 100, 100, 100, false},
        {"lower", 100, 99, 100, false},      {"no reading yet", 100, 0, 100, false},
        {"first above zero", 0, 1, 1, true}, {"wider than 16 bits", 65'535, 727'273, 727'273, true},
    };
    constexpr std::uint32_t OLD_TIME = 1'000'000'007;
    constexpr std::uint32_t CLOCK = 1'300'000'123;  // 0x4D7C6D7B
    for (const MaxCase& c : cases) {
        dev_state.max_rate = c.old_max;
        dev_state.max_time = OLD_TIME;
        for (unsigned n = 1; n <= 4; ++n) board.backup.set_bkp(n, 0xEEEE);
        board.backup.set_rtc_counter(CLOCK);
        reading(c.reading);
        max_alarm_job();
        EXPECT_EQ(dev_state.max_rate, c.new_max) << c.name;
        EXPECT_EQ(dev_state.max_time, c.taken ? CLOCK : OLD_TIME) << c.name;
        std::uint32_t rate = static_cast<std::uint32_t>(c.new_max);
        std::uint16_t stored[4] = {static_cast<std::uint16_t>(rate),
                                   static_cast<std::uint16_t>(rate >> 16), 0x6D7B, 0x4D7C};
        for (unsigned n = 1; n <= 4; ++n)
            EXPECT_EQ(board.backup.bkp(n), c.taken ? stored[n - 1] : 0xEEEE)
                << c.name << ", BKP_DR" << n;
    }
}

TEST_F(Jobs, AlarmSoundsThirtySecondsAndRearmsThreeBelowTheThreshold) {
    run("threshold 100", ALARM_ARMED,
        {
            {500, 100, 100, ALARM_ARMED, false},  // equal to the threshold: no alarm
            {1000, 100, 101, ALARM_SOUNDING, true},
            {1500, 100, 0, ALARM_SOUNDING, true},  // sounds on whatever the rate does
            {3999, 100, 150, ALARM_SOUNDING, true},
            {4000, 100, 150, ALARM_WAIT_DROP, false},  // 3000 ticks after the start
            {4500, 100, 98, ALARM_WAIT_DROP, false},
            {5000, 100, 150, ALARM_WAIT_DROP, false},
            {5500, 100, 97, ALARM_ARMED, false},
            {6000, 100, 100, ALARM_ARMED, false},
            {6500, 100, 101, ALARM_SOUNDING, true},
            {9500, 100, 101, ALARM_WAIT_DROP, false},
        });
}

TEST_F(Jobs, AlarmTimesItsToneAcrossTheWrapOfTheTickCount) {
    run("wrap", ALARM_ARMED,
        {
            {0xFFFF'FF00u, 20, 21, ALARM_SOUNDING, true},
            {0xFFFF'FF00u + 2999, 20, 21, ALARM_SOUNDING, true},
            {0xFFFF'FF00u + 3000, 20, 21, ALARM_WAIT_DROP, false},
        });
}

TEST_F(Jobs, DisabledAlarmNeverStartsAndKeepsItsState) {
    run("disabled, armed", ALARM_ARMED,
        {
            {500, 0, 1, ALARM_ARMED, false},
            {1000, 0, 727'273, ALARM_ARMED, false},
        });
    run("disabled, waiting", ALARM_WAIT_DROP,
        {
            {1500, 0, 0, ALARM_WAIT_DROP, false},
            {2000, 0, 500, ALARM_WAIT_DROP, false},
        });
    run("no reading", ALARM_ARMED, {{2500, 20, 0, ALARM_ARMED, false}});
}

TEST_F(Jobs, DisablingASoundingAlarmSilencesItAtTheNextJob) {
    run("disabled while sounding", ALARM_ARMED,
        {
            {500, 100, 150, ALARM_SOUNDING, true},
            {1000, 0, 150, ALARM_ARMED, false},  // the threshold wrapped from 200 to 0
            {1500, 0, 150, ALARM_ARMED, false},
            {2000, 20, 150, ALARM_SOUNDING, true},  // a new threshold: armed, so it sounds
            {5000, 20, 150, ALARM_WAIT_DROP, false},
        });
}

// The alarm through the sounder: with the tick running, the piezo hears the cadence for
// the 30 s and nothing after.
TEST_F(Jobs, AlarmToneLastsUntilTheSixthJobAfterItStarted) {
    keys_init();  // the tick scans the keys: their port's clock on
    systick_start(10000);
    // A full short window of stamps 50,000 ticks (a quarter second) apart reads 160.
    ring_window = 40;
    ring_pos = 0;
    for (unsigned i = 0; i < 40; ++i) pulse_ring[40 + i] = 0x4000'0000u + i * 50'000u;
    dev_state.alarm_threshold = 100;
    std::uint32_t last = 0;
    unsigned jobs = 0, last_job_heard = 0;
    while (jobs < 12) {
        idle_ticks(1);
        if (tick_count - last >= MAX_PERIOD_TICKS) {
            last = tick_count;
            max_alarm_job();
            ++jobs;
        }
        if (board.piezo.tone()) last_job_heard = jobs;
    }
    EXPECT_EQ(dev_state.max_rate, 160);
    // Started by job 1, heard until job 7, 3000 ticks later, switched it off.
    EXPECT_EQ(last_job_heard, 6u);
    EXPECT_EQ(dev_state.alarm_state, ALARM_WAIT_DROP);
}

}  // namespace
