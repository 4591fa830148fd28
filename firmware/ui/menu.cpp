#include "ui/menu.hpp"

#include "core/device_state.hpp"
#include "display/lcd.hpp"
#include "measure/pulse.hpp"
#include "time/calendar.hpp"
#include "time/rtc.hpp"
#include "time/settings.hpp"
#include "ui/keys.hpp"
#include "ui/screens.hpp"

// Initialised data, not a constructor: the main loop may call it before any C++ start-up.
constinit InputHandler input_handler = ui_main_nav;

namespace {

constexpr std::uint8_t MAIN_SCREENS = SCR_CONFIG + 1;
constexpr std::int32_t ALARM_STEP = 20;
constexpr std::int32_t ALARM_MAX = 200;
constexpr std::uint8_t CLOCK_FIELDS = 6;

struct FieldRange {
    std::int32_t CalendarTime::*field;
    std::int32_t smallest;
    std::int32_t largest;
};
// Indexed by the editor's field, state.sub: hour, minute, second, day, month, year.
constexpr FieldRange CLOCK_FIELD_RANGE[CLOCK_FIELDS] = {
    {&CalendarTime::hour, 0, 23}, {&CalendarTime::min, 0, 59},   {&CalendarTime::sec, 0, 59},
    {&CalendarTime::day, 1, 31},  {&CalendarTime::month, 1, 12}, {&CalendarTime::year, 100, 199},
};

// The editor lets every field wrap on its own; the day is fitted to the month on leaving.
std::int32_t month_length_limit(const CalendarTime& t) {
    switch (t.month) {
        case 2:
            return t.year % 4 == 0 ? 29 : 28;  // 2000..2099: every fourth year is leap
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

void leave_clock_editor(DeviceState& state) {
    std::int32_t limit = month_length_limit(edit_time);
    if (edit_time.day > limit) edit_time.day = limit;
    std::int32_t s = cal_to_seconds(edit_time);
    // The counter cannot be set to a date after 2038-01-19 03:14:07: -1 would read as
    // 2106-02-07 06:28:15. Such an edit leaves the clock running as it was.
    if (s >= 0) rtc_write(static_cast<std::uint32_t>(s));
    lcd_command(LCD_DISPLAY_ON);
    state.screen = SCR_SET_CLOCK;
    input_handler = ui_config_menu;
}

}  // namespace

void ui_main_nav(DeviceState& state) {
    std::uint8_t ev = keys_take_event();
    if (ev == KEY_NEXT) {
        state.sub = 0;
        state.screen = static_cast<std::uint8_t>(state.screen + 1);
        if (state.screen == MAIN_SCREENS) state.screen = SCR_RATE;
    } else if (ev == KEY_OK) {
        if (state.screen == SCR_MAX) {
            state.screen = SCR_DEL_MAX;
            input_handler = ui_confirm_delete;
        } else if (state.screen == SCR_DOSE) {
            state.screen = SCR_DEL_DOSE;
            input_handler = ui_confirm_delete;
        } else if (state.screen == SCR_CONFIG) {
            state.screen = SCR_ALARM;
            input_handler = ui_config_menu;
        }
    } else if (ev == KEY_CANCEL) {
        state.screen = SCR_RATE;
    }
}

void ui_config_menu(DeviceState& state) {
    std::uint8_t ev = keys_take_event();
    if (ev == KEY_NEXT) state.screen = static_cast<std::uint8_t>(state.screen + 1);
    if (state.screen > SCR_SET_CLOCK) state.screen = SCR_ALARM;
    if (ev == KEY_CANCEL) {
        state.screen = SCR_RATE;
        input_handler = ui_main_nav;
        return;
    }
    if (ev != KEY_OK) return;
    switch (state.screen) {
        case SCR_ALARM:
            state.alarm_threshold += ALARM_STEP;
            if (state.alarm_threshold > ALARM_MAX) state.alarm_threshold = 0;
            break;
        case SCR_UNIT:
            state.unit = state.unit == UNIT_STD ? UNIT_SI : UNIT_STD;
            settings_save(state);
            break;
        case SCR_INTEGRATION:
            state.integration = static_cast<std::uint8_t>(state.integration + 1);
            if (state.integration > INTEG_LONG) state.integration = INTEG_NONE;
            meas_set_mode(state.integration);
            settings_save(state);
            break;
        case SCR_SET_CLOCK:
            lcd_command(LCD_DISPLAY_ON_CURSOR_BLINK);
            state.screen = SCR_CLOCK_EDIT;
            input_handler = ui_clock_edit;
            cal_from_seconds(rtc_read(), edit_time);
            state.sub = 0;
            break;
        default:
            break;
    }
}

void ui_clock_edit(DeviceState& state) {
    std::uint8_t ev = keys_take_event();
    if (ev == KEY_NEXT) {
        state.sub = static_cast<std::uint8_t>(state.sub + 1);
        if (state.sub >= CLOCK_FIELDS) state.sub = 0;
    } else if (ev & KEY_OK) {
        // Any event with the OK bit, auto-repeats included, so holding OK runs the field on.
        if (state.sub < CLOCK_FIELDS) {
            const FieldRange& f = CLOCK_FIELD_RANGE[state.sub];
            std::int32_t& v = edit_time.*f.field;
            v += 1;
            if (v > f.largest) v = f.smallest;
        }
    } else if (ev == KEY_CANCEL) {
        leave_clock_editor(state);
    }
}

void ui_confirm_delete(DeviceState& state) {
    std::uint8_t ev = keys_take_event();
    if (ev != KEY_OK && ev != KEY_CANCEL) return;
    if (state.screen == SCR_DEL_DOSE) {
        if (ev == KEY_OK) state.dose_acc = 0;
        state.screen = SCR_DOSE;
        input_handler = ui_main_nav;
    } else if (state.screen == SCR_DEL_MAX) {
        if (ev == KEY_OK) {
            state.max_rate = 0;
            state.max_time = RTC_DEFAULT_TIME;
            state.sub = 0;
            max_record_save(state);
        }
        state.sub = 0;
        state.screen = SCR_MAX;
        input_handler = ui_main_nav;
    }
}
