// Placeholder until the clock, calendar and settings store land; delete this file with them.
#include "core/device_state.hpp"
#include "time/calendar.hpp"
#include "time/rtc.hpp"

DeviceState dev_state = {.screen = 0, .integration = 0, .unit = 0, .dose_acc = 0, .max_rate = 0,
                         .max_time = 0, .battery = -1, .sub = 0, .alarm_threshold = 0,
                         .alarm_state = 0};
std::int32_t rtc_start() { return 0; }
void rtc_enable_access() {}
std::uint32_t rtc_read() { return 0; }
void rtc_write(std::uint32_t) {}
void bkp_write(std::uint8_t, std::uint16_t) {}
std::uint16_t bkp_read(std::uint8_t) { return 0; }
void cal_from_seconds(std::uint32_t, CalendarTime&) {}
std::int32_t cal_to_seconds(CalendarTime&) { return -1; }
bool settings_is_configured() { return true; }
void settings_load(DeviceState& state) { state.integration = 2; }
void settings_save(const DeviceState&) {}
void max_record_save(const DeviceState&) {}
