// Conversion between RTC seconds (since 1970-01-01 00:00:00 UTC) and calendar time.
#pragma once
#include <cstdint>

struct CalendarTime {
    std::int32_t sec;
    std::int32_t min;
    std::int32_t hour;
    std::int32_t day;    // 1..31
    std::int32_t month;  // 1..12
    std::int32_t year;   // years since 1900
};

extern const std::int32_t days_in_month[2][12];

void cal_from_seconds(std::uint32_t seconds, CalendarTime& time);
std::int32_t cal_to_seconds(CalendarTime& time);
