// The dose-rate reading: pulses per 40 s.
#pragma once
#include <cstdint>

inline constexpr std::uint8_t MEAS_RATE = 0;
inline constexpr std::uint8_t MEAS_LIVE_COUNT = 1;

std::int32_t meas_read(std::uint32_t selector);
