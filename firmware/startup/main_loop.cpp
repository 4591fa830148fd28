#include "startup/main_loop.hpp"

#include "board/battery.hpp"
#include "board/beeper.hpp"
#include "board/board.hpp"
#include "core/device_state.hpp"
#include "display/lcd.hpp"
#include "hw/cpu.hpp"
#include "measure/dose.hpp"
#include "measure/pulse.hpp"
#include "ui/keys.hpp"
#include "ui/menu.hpp"
#include "ui/screens.hpp"

std::uint32_t last_dose_tick;
std::uint32_t last_max_tick;
std::uint32_t last_draw_tick;

extern "C" void systick_isr() {
    tick_count = tick_count + 1;
    meas_tick();
    keys_tick();
    beeper_tick();
}

void main_loop_pass() {
    // Periods are differences in unsigned arithmetic, so the wrap of tick_count is harmless;
    // a late job does not catch up.
    std::uint32_t now = tick_count;
    if (now - last_dose_tick >= DOSE_PERIOD_TICKS) {
        last_dose_tick = now;
        dose_job();
    }
    now = tick_count;
    if (now - last_max_tick >= MAX_PERIOD_TICKS) {
        last_max_tick = now;
        max_alarm_job();
    }
    battery_job();
    input_handler(dev_state);
    now = tick_count;
    if (now - last_draw_tick >= DRAW_PERIOD_TICKS) {
        last_draw_tick = now;
        scr_unshift(dev_state);
        screen_renderers[dev_state.screen](dev_state);
    }
    watchdog_refresh();
}

void main_loop() {
    for (;;) {
        main_loop_pass();
        cpu::wfi();
    }
}

// A display that never answers costs each operation a full bounded poll; the meter still
// measures and alarms without it, so the watchdog must not reset it for that.
void lcd_no_answer() {
    watchdog_refresh();
}
