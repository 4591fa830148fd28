// The settings store: which backup data registers hold which part of the device state,
// the defaults of a fresh backup domain, and the load and save operations.
#pragma once
#include <cstdint>

#include "core/device_state.hpp"

inline constexpr std::uint16_t SETTINGS_MAGIC = 6522;
inline constexpr std::uint16_t SETTINGS_DEFAULT_WORD = 0x0102;  // integration 2, unit 1
// 2008-09-24 16:12:18 UTC: the clock of a fresh backup domain, and a reset maximum's time.
inline constexpr std::uint32_t RTC_DEFAULT_TIME = 1222272738;

bool settings_is_configured();
void settings_load(DeviceState& state);
void settings_save(const DeviceState& state);
void max_record_save(const DeviceState& state);
