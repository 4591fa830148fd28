// Device-wide state and its persistence in the backup registers.
#pragma once
#include <cstdint>

inline constexpr std::uint8_t UNIT_STD = 0;  // uR/h, mrem
inline constexpr std::uint8_t UNIT_SI = 1;   // uS/h, mSv
inline constexpr std::uint16_t SETTINGS_MAGIC = 6522;
inline constexpr std::uint16_t SETTINGS_DEFAULT_WORD = 0x0102;  // integration 2, unit 1
// 2008-09-24 16:12:18 UTC: the clock of a fresh backup domain, and a reset maximum's time.
inline constexpr std::uint32_t RTC_DEFAULT_TIME = 1222272738;

struct DeviceState {
    std::uint8_t screen;
    std::uint8_t integration;
    std::uint8_t unit;
    std::uint64_t dose_acc;
    std::int32_t max_rate;
    std::uint32_t max_time;
    std::int32_t battery;
    std::uint8_t sub;
    std::int32_t alarm_threshold;
    std::uint8_t alarm_state;
};

extern DeviceState dev_state;

bool settings_is_configured();
void settings_load(DeviceState& state);
void settings_save(const DeviceState& state);
void max_record_save(const DeviceState& state);
