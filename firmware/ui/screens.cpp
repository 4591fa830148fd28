#include "ui/screens.hpp"

#include "core/udiv64.hpp"
#include "display/format.hpp"
#include "display/lcd.hpp"
#include "measure/pulse.hpp"
#include "measure/rate.hpp"
#include "time/calendar.hpp"
#include "time/rtc.hpp"

CalendarTime edit_time;
std::uint8_t battery_low;

constexpr const char* const integration_names[4] = {"None    ", "Short   ", "Medium  ", "Long    "};

// First digit of each clock-editor field: hour, minute, second on row 1, day, month, year
// on row 2.
constexpr FieldPos clock_field_pos[6] = {{1, 1}, {4, 1}, {7, 1}, {1, 2}, {4, 2}, {7, 2}};

constexpr ScreenRenderer screen_renderers[SCREEN_COUNT] = {
    scr_rate, scr_max,         scr_dose,  scr_clock,      scr_config,   scr_alarm,
    scr_unit, scr_integration, scr_clock, scr_clock_edit, scr_del_dose, scr_del_max,
};

namespace {

constexpr std::int32_t BATTERY_LOW_BELOW = 380;
constexpr std::int32_t BATTERY_OK_ABOVE = 400;
constexpr std::int32_t BATTERY_UNKNOWN = -1;
constexpr std::int32_t RATE_MED_FROM = 79;
constexpr std::int32_t RATE_HI_FROM = 130;
constexpr std::int32_t RATE_VHI_FROM = 250;
// The scroll cycle of the maximum screen, one step per render.
constexpr std::uint8_t MAX_FIRST_SHIFT = 7;
constexpr std::uint8_t MAX_LAST_SHIFT = 27;
constexpr std::uint8_t MAX_LAST_STEP = 37;

// Set while the maximum screen's scroll has left the display shifted. The redraws come every
// 250 ms but keys are taken on every pass, so the screen after the maximum, which would
// return home, can be skipped; whatever is drawn next must then return home first.
std::uint8_t display_shifted;

void home() {
    lcd_command(LCD_HOME);
    display_shifted = 0;
}

bool is_si(const DeviceState& state) {
    return state.unit != UNIT_STD;
}

// A 64-bit quotient or remainder small enough for one argument word.
std::uint32_t low_word(std::uint64_t v) {
    return static_cast<std::uint32_t>(v);
}

const char* level_mark(std::int32_t r) {
    if (battery_low) return " Bat";
    if (r < RATE_MED_FROM) return " Low";
    if (r < RATE_HI_FROM) return " Med";
    if (r < RATE_VHI_FROM) return " Hi ";
    return " VHi";
}

void update_battery_low(std::int32_t battery) {
    // The gap between the two levels keeps the mark from flickering near the edge.
    if (battery_low) {
        if (battery > BATTERY_OK_ABOVE) battery_low = 0;
    } else if (battery < BATTERY_LOW_BELOW && battery != BATTERY_UNKNOWN) {
        battery_low = 1;
    }
}

}  // namespace

void scr_rate(DeviceState& state) {
    home();
    std::int32_t r = meas_read(MEAS_RATE);
    if (state.integration != INTEG_NONE) {
        lcd_goto(1, 1);
        if (!is_si(state)) {
            if (r != 0)
                lcd_printf("%u", r);
            else
                lcd_printf("----");
            lcd_spaces(7);
            lcd_goto(1, 2);
            lcd_printf("uR/h");
        } else {
            if (r != 0)
                lcd_printf("%u.%02u", r / 100, r % 100);
            else
                lcd_printf("----");
            lcd_spaces(4);
            lcd_goto(1, 2);
            lcd_printf("uS/h");
        }
        update_battery_low(state.battery);
        lcd_printf("%s", level_mark(r));
    } else {
        lcd_goto(1, 1);
        if (!is_si(state)) {
            lcd_printf("%uuRh", r);
            lcd_spaces(4);
        } else {
            lcd_printf("%u.%02uuSh", r / 100, r % 100);
            lcd_spaces(1);
        }
        lcd_goto(1, 2);
        lcd_printf("%duRh", meas_read(MEAS_LIVE_COUNT));
        lcd_spaces(4);
    }
}

void scr_max(DeviceState& state) {
    std::uint8_t s = state.sub;
    if (s == 0) {
        if (state.max_rate <= 0) {
            lcd_goto(1, 1);
            lcd_printf("********");
            lcd_spaces(8);
            lcd_goto(1, 2);
            lcd_printf("**:**:** **-**-****");
        } else {
            lcd_goto(1, 1);
            if (!is_si(state)) {
                lcd_printf("Max=%uuR/h", state.max_rate);
                lcd_spaces(10);
            } else {
                lcd_printf("Max=%u.%02uuS/h", state.max_rate / 100, state.max_rate % 100);
                lcd_spaces(7);
            }
            cal_from_seconds(state.max_time, edit_time);
            lcd_goto(1, 2);
            lcd_printf("%02u:%02u:%02u ", edit_time.hour, edit_time.min, edit_time.sec);
            lcd_printf("%02u-%02u-%04u", edit_time.day, edit_time.month, edit_time.year + 1900);
        }
    } else if ((s & 1u) && s >= MAX_FIRST_SHIFT && s <= MAX_LAST_SHIFT) {
        lcd_command(LCD_SHIFT_LEFT);
        display_shifted = 1;
    }
    if (s == MAX_LAST_STEP) {
        home();
        state.sub = 0;
    } else {
        state.sub = static_cast<std::uint8_t>(s + 1);
    }
}

void scr_unshift(const DeviceState& state) {
    // Only the maximum screen's own scroll, once it has started drawing, keeps the shift.
    if (display_shifted && !(state.screen == SCR_MAX && state.sub != 0)) home();
}

void scr_dose(DeviceState& state) {
    home();
    lcd_goto(1, 1);
    // In divisions by divisors below 2^16 (udiv64.hpp); the SI one by 100,000 is a further
    // one by 100 of the quotient by 1,000, its remainder the two remainders joined.
    std::uint64_t q = udiv64_small(state.dose_acc, 60).quot;  // micro-roentgen
    Udiv64 milli = udiv64_small(q, 1000);
    if (!is_si(state)) {
        lcd_printf("%u.%03u", low_word(milli.quot), milli.rem);
        lcd_spaces(3);
    } else {
        Udiv64 centi = udiv64_small(milli.quot, 100);
        lcd_printf("%u.%05u ", low_word(centi.quot), centi.rem * 1000 + milli.rem);
    }
    lcd_goto(1, 2);
    if (is_si(state))
        lcd_printf("mSv    D");
    else
        lcd_printf("mrem   D");
}

void scr_clock(DeviceState&) {
    cal_from_seconds(rtc_read(), edit_time);
    lcd_goto(1, 1);
    lcd_printf("%02d:%02d:%02d ", edit_time.hour, edit_time.min, edit_time.sec);
    lcd_goto(1, 2);
    lcd_printf("%02d-%02d-%02d", edit_time.day, edit_time.month, edit_time.year - 100);
}

void scr_clock_edit(DeviceState& state) {
    lcd_goto(1, 1);
    lcd_printf("%02d:%02d:%02d ", edit_time.hour, edit_time.min, edit_time.sec);
    lcd_goto(1, 2);
    lcd_printf("%02d-%02d-%02d", edit_time.day, edit_time.month, edit_time.year - 100);
    // The blinking cursor marks the field being edited.
    const FieldPos& p = clock_field_pos[state.sub];
    lcd_goto(p.column, p.row);
}

void scr_config(DeviceState&) {
    lcd_goto(1, 1);
    lcd_printf("Config? ");
    lcd_goto(1, 2);
    lcd_printf("[C] [OK]");
}

void scr_alarm(DeviceState& state) {
    lcd_goto(1, 1);
    lcd_printf("ALARM   ");
    lcd_goto(1, 2);
    if (state.alarm_threshold != 0)
        lcd_printf("%d uR/h  ", state.alarm_threshold);
    else
        lcd_printf("Disabled");
}

void scr_unit(DeviceState& state) {
    lcd_goto(1, 1);
    lcd_printf("UNIT    ");
    lcd_goto(1, 2);
    if (is_si(state))
        lcd_printf("SI uS/h ");
    else
        lcd_printf("STD uR/h");
}

void scr_integration(DeviceState& state) {
    lcd_goto(1, 1);
    lcd_printf("INTEGRAT");
    lcd_goto(1, 2);
    // The settings store keeps the mode within the table (it repairs corrupted registers).
    lcd_printf("%s", integration_names[state.integration]);
}

void scr_del_dose(DeviceState&) {
    lcd_goto(1, 1);
    lcd_printf("DEL dose");
    lcd_goto(1, 2);
    lcd_printf("[C] [OK]");
}

void scr_del_max(DeviceState&) {
    home();
    lcd_goto(1, 1);
    lcd_printf("DEL max ");
    lcd_goto(1, 2);
    lcd_printf("[C] [OK]");
}
