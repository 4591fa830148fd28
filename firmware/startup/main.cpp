#include "board/battery.hpp"
#include "board/beeper.hpp"
#include "board/board.hpp"
#include "core/device_state.hpp"
#include "display/format.hpp"
#include "display/lcd.hpp"
#include "hw/registers.hpp"
#include "measure/pulse.hpp"
#include "startup/main_loop.hpp"
#include "startup/startup.hpp"
#include "time/rtc.hpp"
#include "time/settings.hpp"
#include "ui/keys.hpp"

namespace {
// PRIGROUP 6: one bit of pre-emption priority, three of sub-priority.
constexpr std::uint32_t PRIGROUP_1_PREEMPT_BIT = 6u << SCB_AIRCR_PRIGROUP_POS;
constexpr std::uint32_t TICK_RELOAD = 10000;  // 10.001 ms at the 1 MHz reference
constexpr std::uint8_t WATCHDOG_PRESCALER_16 = 2;
constexpr std::uint16_t WATCHDOG_RELOAD = 0x0FFF;  // 1.6384 s at the nominal LSI
constexpr std::uint32_t SPLASH_TICKS = 100;

[[noreturn]] void halt_lse_failed() {
    lcd_goto(1, 1);
    lcd_printf("LSE osc ");
    lcd_goto(1, 2);
    lcd_printf("FAILED  ");
    // The watchdog is not running yet: the message stays until power is removed.
    for (;;) {
    }
}
}  // namespace

int main() {
    clock_init();
    beeper_init();
    lcd_init();
    nvic_set_grouping(PRIGROUP_1_PREEMPT_BIT);
    nvic_set_system_priority(SYSHANDLER_SYSTICK, 1, 0);
    systick_start(TICK_RELOAD);
    adc_init();
    keys_init();

    rtc_enable_access();
    if (!settings_is_configured()) {
        if (rtc_start() < 0) halt_lse_failed();
        rtc_write(RTC_DEFAULT_TIME);
    }

    watchdog_start(WATCHDOG_PRESCALER_16, WATCHDOG_RELOAD);
    pulse_input_init();

    lcd_printf("Vemlik-9");
    lcd_goto(1, 2);
    lcd_printf("ver0.96");

    beeper_set(1);
    std::uint32_t t0 = tick_count;
    while (tick_count - t0 <= SPLASH_TICKS - 1) watchdog_refresh();
    beeper_set(0);

    settings_load(dev_state);
    meas_set_mode(dev_state.integration);
    main_loop();
}
