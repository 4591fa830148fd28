// Dose, maximum and alarm jobs of the main loop.
#pragma once
#include <cstdint>

inline constexpr std::uint8_t ALARM_ARMED = 0;
inline constexpr std::uint8_t ALARM_SOUNDING = 1;
inline constexpr std::uint8_t ALARM_WAIT_DROP = 2;

extern std::uint32_t alarm_start_tick;

void dose_job();
void max_alarm_job();
