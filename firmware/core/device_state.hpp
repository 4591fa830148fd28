// Device-wide state: the one record every layer above shares, and the codes it holds.
// Which parts of it persist, and where, is the settings store's business (time/settings.hpp).
#pragma once
#include <cstdint>

inline constexpr std::uint8_t UNIT_STD = 0;  // uR/h, mrem
inline constexpr std::uint8_t UNIT_SI = 1;   // uS/h, mSv

// How a reading is made: a 40 s count, or the mean interval of a 40, 100 or 400 pulse window.
inline constexpr std::uint8_t INTEG_NONE = 0;    // 40 s counting windows
inline constexpr std::uint8_t INTEG_SHORT = 1;   // 40-pulse window
inline constexpr std::uint8_t INTEG_MEDIUM = 2;  // 100-pulse window
inline constexpr std::uint8_t INTEG_LONG = 3;    // 400-pulse window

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
