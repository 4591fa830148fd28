// The twelve screens and their renderers.
#pragma once
#include <cstdint>

#include "core/device_state.hpp"
#include "time/calendar.hpp"

enum ScreenId : std::uint8_t {
    SCR_RATE = 0,
    SCR_MAX = 1,
    SCR_DOSE = 2,
    SCR_CLOCK = 3,
    SCR_CONFIG = 4,
    SCR_ALARM = 5,
    SCR_UNIT = 6,
    SCR_INTEGRATION = 7,
    SCR_SET_CLOCK = 8,
    SCR_CLOCK_EDIT = 9,
    SCR_DEL_DOSE = 10,
    SCR_DEL_MAX = 11,
};
inline constexpr unsigned SCREEN_COUNT = 12;

using ScreenRenderer = void (*)(DeviceState& state);
extern const ScreenRenderer screen_renderers[SCREEN_COUNT];

struct FieldPos {
    std::uint8_t column;
    std::uint8_t row;
};
extern const FieldPos clock_field_pos[6];
extern const char* const integration_names[4];

extern CalendarTime edit_time;
extern std::uint8_t battery_low;

// Before a redraw: returns the display home if a shift is pending that the screen about to be
// drawn does not own (anything but the maximum screen in the middle of its scroll).
void scr_unshift(const DeviceState& state);

void scr_rate(DeviceState& state);
void scr_max(DeviceState& state);
void scr_dose(DeviceState& state);
void scr_clock(DeviceState& state);
void scr_config(DeviceState& state);
void scr_alarm(DeviceState& state);
void scr_unit(DeviceState& state);
void scr_integration(DeviceState& state);
void scr_clock_edit(DeviceState& state);
void scr_del_dose(DeviceState& state);
void scr_del_max(DeviceState& state);
