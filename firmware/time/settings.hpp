// The settings store: which backup data registers hold which part of the device state,
// the defaults of a fresh backup domain, and the load and save operations.
#pragma once
#include <cstdint>

#include "core/device_state.hpp"

// Backup data registers (BKP_DRn) and what they hold.
inline constexpr std::uint8_t BKP_MAX_RATE_LOW = 1;
inline constexpr std::uint8_t BKP_MAX_RATE_HIGH = 2;
inline constexpr std::uint8_t BKP_MAX_TIME_LOW = 3;
inline constexpr std::uint8_t BKP_MAX_TIME_HIGH = 4;
inline constexpr std::uint8_t BKP_SETTINGS = 9;
inline constexpr std::uint8_t BKP_MAGIC = 10;

inline constexpr std::uint16_t SETTINGS_MAGIC = 6522;
inline constexpr std::uint16_t SETTINGS_DEFAULT_WORD = 0x0102;  // integration 2, unit 1
// 2008-09-24 16:12:18 UTC: the clock of a fresh backup domain, and a reset maximum's time.
inline constexpr std::uint32_t RTC_DEFAULT_TIME = 1222272738;

bool settings_is_configured();
void settings_load(DeviceState& state);
void settings_save(const DeviceState& state);
void max_record_save(const DeviceState& state);
