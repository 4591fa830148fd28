#include "time/calendar.hpp"

const std::int32_t days_in_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

namespace {

constexpr std::int32_t SECONDS_PER_DAY = 86'400;
constexpr std::int32_t SECONDS_PER_HOUR = 3'600;
constexpr std::int32_t EPOCH_YEAR = 70;  // 1970, in years since 1900
constexpr std::int32_t INT32_MAXIMUM = 2'147'483'647;
// Beyond this full year the day count in closed form would overflow.
constexpr std::int32_t LAST_COUNTABLE_YEAR = 5'885'486;

// The Gregorian rule on the full year number; the wrap of an absurd year stays defined.
constexpr bool is_leap(std::int32_t year_since_1900) {
    std::int32_t y = static_cast<std::int32_t>(static_cast<std::uint32_t>(year_since_1900) + 1900u);
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

std::int32_t month_length(std::int32_t year_since_1900, std::int32_t month_index) {
    return days_in_month[is_leap(year_since_1900) ? 1 : 0][month_index];
}

// Carries value / divisor into high and leaves value in 0..divisor-1. False when the carry
// does not fit (fields near the limits of 32 bits, which no caller passes).
bool carry_into(std::int32_t& value, std::int32_t& high, std::int32_t divisor) {
    std::int32_t carry = value / divisor;
    value %= divisor;
    if (value < 0) {
        value += divisor;
        carry -= 1;
    }
    return !__builtin_add_overflow(high, carry, &high);
}

}  // namespace

void cal_from_seconds(std::uint32_t seconds, CalendarTime& time) {
    std::uint32_t days = seconds / 86'400u;
    std::uint32_t rest = seconds % 86'400u;
    time.sec = static_cast<std::int32_t>(rest % 60u);
    time.hour = static_cast<std::int32_t>(rest / 3'600u);
    time.min = static_cast<std::int32_t>(rest % 3'600u / 60u);

    std::int32_t year = EPOCH_YEAR;
    for (;;) {
        std::uint32_t length = is_leap(year) ? 366u : 365u;
        if (days < length) break;
        days -= length;
        ++year;
    }
    time.year = year;

    std::int32_t month = 0;
    while (days >= static_cast<std::uint32_t>(month_length(year, month))) {
        days -= static_cast<std::uint32_t>(month_length(year, month));
        ++month;
    }
    time.month = month + 1;
    time.day = static_cast<std::int32_t>(days) + 1;
}

std::int32_t cal_to_seconds(CalendarTime& time) {
    std::int32_t day_carry = 0;
    std::int32_t m;
    if (__builtin_sub_overflow(time.month, 1, &m) || !carry_into(time.sec, time.min, 60) ||
        !carry_into(time.min, time.hour, 60) || !carry_into(time.hour, day_carry, 24) ||
        !carry_into(m, time.year, 12))
        return -1;

    std::int32_t d;
    if (__builtin_sub_overflow(time.day, 1, &d) || __builtin_add_overflow(d, day_carry, &d))
        return -1;
    while (d < 0) {
        if (--m < 0) {
            m = 11;
            if (__builtin_sub_overflow(time.year, 1, &time.year)) return -1;
        }
        d += month_length(time.year, m);
    }
    while (d >= month_length(time.year, m)) {
        d -= month_length(time.year, m);
        if (++m == 12) {
            m = 0;
            if (__builtin_add_overflow(time.year, 1, &time.year)) return -1;
        }
    }
    time.day = d + 1;
    time.month = m + 1;

    if (time.year < EPOCH_YEAR) return -1;
    if (time.year > LAST_COUNTABLE_YEAR - 1900) return -1;
    std::int32_t n = time.year - EPOCH_YEAR;
    if (n / 4 >= INT32_MAXIMUM - 365 * n) return -1;

    // Leap years from 1970 up to the year before, without a loop over the years: the quotients
    // count whole 4-, 100- and 400-year steps from 1970, the corrections the part step before
    // the year itself.
    std::int32_t full = time.year + 1900;
    std::int32_t leap_days = n / 4 - n / 100 + n / 400 + (full % 4 == 1 ? 1 : 0) -
                             (full % 100 >= 1 && full % 100 <= 69 ? 1 : 0) +
                             (full % 400 >= 1 && full % 400 <= 369 ? 1 : 0);
    std::int32_t day_of_year = time.day - 1;
    for (std::int32_t i = 0; i < m; ++i) day_of_year += month_length(time.year, i);
    // Unsigned, so that a count past the 32-bit range is seen rather than wrapped.
    std::uint32_t days = 365u * static_cast<std::uint32_t>(n) +
                         static_cast<std::uint32_t>(leap_days) +
                         static_cast<std::uint32_t>(day_of_year);
    if (days > static_cast<std::uint32_t>(INT32_MAXIMUM)) return -1;

    std::int32_t t = time.sec + 60 * time.min + SECONDS_PER_HOUR * time.hour;
    if ((INT32_MAXIMUM - t) / SECONDS_PER_DAY < static_cast<std::int32_t>(days)) return -1;
    return t + SECONDS_PER_DAY * static_cast<std::int32_t>(days);
}
