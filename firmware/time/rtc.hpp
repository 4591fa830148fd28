// Real-time clock and backup data registers.
#pragma once
#include <cstdint>

inline constexpr std::uint32_t LSE_POLL_LIMIT = 5'000'000;

std::int32_t rtc_start();
void rtc_enable_access();
std::uint32_t rtc_read();
void rtc_write(std::uint32_t seconds);
void bkp_write(std::uint8_t index, std::uint16_t value);
std::uint16_t bkp_read(std::uint8_t index);
