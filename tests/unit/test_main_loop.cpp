// The tick's duties and the main loop's schedule.
#include "startup/main_loop.hpp"

#include "board/battery.hpp"
#include "board/board.hpp"
#include "display/lcd.hpp"
#include "fixture.hpp"
#include "hw/cpu.hpp"
#include "measure/pulse.hpp"
#include "time/rtc.hpp"
#include "ui/keys.hpp"
#include "ui/menu.hpp"

namespace {
unsigned handler_calls;
void counting_handler(DeviceState&) {
    ++handler_calls;
}
void other_handler(DeviceState&) {
    handler_calls += 100;
}
void switching_handler(DeviceState&) {
    ++handler_calls;
    input_handler = other_handler;
}
}  // namespace

class MainLoop : public BoardTest {
  protected:
    MainLoop() {
        clock_init();
        adc_init();           // start-up does this before the loop, which steps the battery sampler
        rtc_enable_access();  // and opens the backup domain, where the jobs keep the maximum
        pulse_input_init();   // and the pulse timer the rate screen reads
        lcd_init();           // and sets the display up, which the redraw writes
        input_handler = counting_handler;
    }
};

TEST_F(MainLoop, JobsRunWhenTheirPeriodHasElapsed) {
    struct Case {
        std::uint32_t* last_run;
        std::uint32_t last, now;
        bool runs;
    };
    // Differences in unsigned arithmetic: the wrap of tick_count is harmless.
    const Case cases[] = {
        {&last_draw_tick, 0, 24, false},
        {&last_draw_tick, 0, 25, true},
        {&last_draw_tick, 0xFFFF'FFF0, 0x0000'0009, true},
        {&last_draw_tick, 0xFFFF'FFF0, 0x0000'0008, false},
        {&last_max_tick, 0, 499, false},
        {&last_max_tick, 0, 500, true},
        {&last_max_tick, 0xFFFF'FF00, 0xF4, true},
        {&last_dose_tick, 0, 5999, false},
        {&last_dose_tick, 0, 6000, true},
        {&last_dose_tick, 0xFFFF'F000, 0x0770, true},
    };
    for (const Case& c : cases) {
        last_draw_tick = last_max_tick = last_dose_tick = c.now;
        *c.last_run = c.last;
        tick_count = c.now;
        idle(sim::ms(1));  // passes are ticks apart: the battery's conversion has ended
        main_loop_pass();
        EXPECT_EQ(*c.last_run, c.runs ? c.now : c.last) << c.last << " -> " << c.now;
    }
}

TEST_F(MainLoop, ALateJobDoesNotCatchUp) {
    tick_count = 1234;
    main_loop_pass();
    EXPECT_EQ(last_max_tick, 1234u);  // not 500 or 1000
    tick_count = 1733;
    main_loop_pass();
    EXPECT_EQ(last_max_tick, 1234u);
}

TEST_F(MainLoop, TheInputHandlerRunsOnEveryPassAndASwitchTakesEffectOnTheNext) {
    for (int i = 0; i < 3; ++i) main_loop_pass();
    EXPECT_EQ(handler_calls, 3u);
    input_handler = switching_handler;
    main_loop_pass();
    EXPECT_EQ(handler_calls, 4u);
    main_loop_pass();
    EXPECT_EQ(handler_calls, 104u);
}

TEST_F(MainLoop, ThePassRefreshesTheWatchdog) {
    watchdog_start(2, 0x0FFF);
    std::uint64_t before = board.iwdg.refreshes();
    main_loop_pass();
    EXPECT_EQ(board.iwdg.refreshes(), before + 1);
}

TEST_F(MainLoop, PulsesEveryMillisecondWakeTheLoopButTheTickKeepsTheSchedule) {
    nvic_set_grouping(0x600);
    nvic_set_system_priority(SYSHANDLER_SYSTICK, 1, 0);
    keys_init();  // the tick scans the keys: their port's clock on
    systick_start(10000);
    pulse_input_init();
    meas_set_mode(INTEG_SHORT);
    board.tube.every(sim::ms(1));
    unsigned passes = 0;
    for (;;) {
        main_loop_pass();
        ++passes;
        if (tick_count >= 1000) break;
        cpu::wfi();
    }
    // 10 s: 10000 pulses, about 31 overflows and 1000 ticks each wake the loop once.
    EXPECT_GT(passes, 10'900u);
    EXPECT_LT(passes, 11'100u);
    // Redraws stay 25 ticks apart, the maximum job ran at 500 and 1000.
    EXPECT_EQ(last_max_tick, 1000u);
    EXPECT_GE(last_draw_tick, 975u);
    EXPECT_EQ(handler_calls, passes);
}
