// Calendar conversion: RTC seconds to date and time and back, with the carries of fields
// outside their ranges. Expected values are known dates, not recomputed.
#include "time/calendar.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>

namespace {

CalendarTime date(std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour = 0,
                  std::int32_t min = 0, std::int32_t sec = 0) {
    return {.sec = sec, .min = min, .hour = hour, .day = day, .month = month, .year = year - 1900};
}

}  // namespace

// Found by argument-dependent lookup: CalendarTime lives in the global namespace.
static bool operator==(const CalendarTime& a, const CalendarTime& b) {
    return a.sec == b.sec && a.min == b.min && a.hour == b.hour && a.day == b.day &&
           a.month == b.month && a.year == b.year;
}

static std::ostream& operator<<(std::ostream& os, const CalendarTime& t) {
    return os << t.year + 1900 << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.min
              << ':' << t.sec;
}

TEST(Calendar, FromSeconds) {
    struct Case {
        std::uint32_t seconds;
        CalendarTime expected;
    };
    const Case cases[] = {
        {0, date(1970, 1, 1)},
        {86'400, date(1970, 1, 2)},
        {31'536'000, date(1971, 1, 1)},
        {946'684'799, date(1999, 12, 31, 23, 59, 59)},
        {946'684'800, date(2000, 1, 1)},
        {951'782'400, date(2000, 2, 29)},  // 2000 is divisible by 400
        {951'868'800, date(2000, 3, 1)},
        {1'000'000'000, date(2001, 9, 9, 1, 46, 40)},
        {1'204'243'200, date(2008, 2, 29)},
        {1'209'600'000, date(2008, 5, 1)},
        {1'222'272'738, date(2008, 9, 24, 16, 12, 18)},
        {1'228'089'600, date(2008, 12, 1)},
        {1'230'768'000, date(2009, 1, 1)},
        {1'234'567'890, date(2009, 2, 13, 23, 31, 30)},
        {2'147'483'647, date(2038, 1, 19, 3, 14, 7)},
        {2'147'483'648u, date(2038, 1, 19, 3, 14, 8)},  // the top half is later, not negative
        {4'102'444'800u, date(2100, 1, 1)},
        {4'107'456'000u, date(2100, 2, 28)},
        {4'107'542'400u, date(2100, 3, 1)},  // 2100 is not a leap year
        {4'294'967'295u, date(2106, 2, 7, 6, 28, 15)},
    };
    for (const Case& c : cases) {
        CalendarTime t{-7, -7, -7, -7, -7, -7};
        cal_from_seconds(c.seconds, t);
        EXPECT_EQ(t, c.expected) << "from " << c.seconds;
    }
}

TEST(Calendar, ToSecondsNormalisesTheRecord) {
    struct Case {
        CalendarTime given;
        std::int32_t expected;
        CalendarTime normalised;
    };
    const Case cases[] = {
        {date(1970, 1, 1), 0, date(1970, 1, 1)},
        {date(2008, 9, 24, 16, 12, 18), 1'222'272'738, date(2008, 9, 24, 16, 12, 18)},
        // The last second a signed result can hold, and the first past it.
        {date(2038, 1, 19, 3, 14, 7), 2'147'483'647, date(2038, 1, 19, 3, 14, 7)},
        {date(2038, 1, 19, 3, 14, 8), -1, date(2038, 1, 19, 3, 14, 8)},
        {date(2099, 12, 31, 23, 59, 59), -1, date(2099, 12, 31, 23, 59, 59)},
        {date(2106, 2, 7, 6, 28, 15), -1, date(2106, 2, 7, 6, 28, 15)},
        // Before 1970.
        {date(1969, 12, 31, 23, 59, 59), -1, date(1969, 12, 31, 23, 59, 59)},
        {date(1970, 1, 1, 0, 0, -1), -1, date(1969, 12, 31, 23, 59, 59)},
        // Seconds, minutes and hours carried up and borrowed down.
        {date(1970, 1, 1, 0, 0, 60), 60, date(1970, 1, 1, 0, 1, 0)},
        {date(1970, 1, 1, 24), 86'400, date(1970, 1, 2)},
        {date(1970, 1, 1, 0, 0, 86'400), 86'400, date(1970, 1, 2)},
        {date(2000, 1, 1, -1), 946'681'200, date(1999, 12, 31, 23)},
        {date(2000, 1, 1, 0, -1), 946'684'740, date(1999, 12, 31, 23, 59)},
        // Months carried into years.
        {date(2008, 13, 1), 1'230'768'000, date(2009, 1, 1)},
        {date(2009, 0, 1), 1'228'089'600, date(2008, 12, 1)},
        {date(2000, -1, 1), 941'414'400, date(1999, 11, 1)},
        {date(1969, 13, 1), 0, date(1970, 1, 1)},  // the year is tested after normalising
        // Days carried across month ends, leap years included.
        {date(2008, 4, 31), 1'209'600'000, date(2008, 5, 1)},
        {date(2009, 2, 29), 1'235'865'600, date(2009, 3, 1)},
        {date(2000, 2, 30), 951'868'800, date(2000, 3, 1)},
        {date(2008, 2, 29), 1'204'243'200, date(2008, 2, 29)},
        {date(2008, 3, 0), 1'204'243'200, date(2008, 2, 29)},
        {date(2008, 1, 366), 1'230'681'600, date(2008, 12, 31)},
        // Years far past the range give -1 without overflowing.
        {date(9999, 1, 1), -1, date(9999, 1, 1)},
        {{0, 0, 0, 1, 1, INT_MAX}, -1, {0, 0, 0, 1, 1, INT_MAX}},
    };
    for (const Case& c : cases) {
        CalendarTime t = c.given;
        EXPECT_EQ(cal_to_seconds(t), c.expected) << "from " << c.given;
        EXPECT_EQ(t, c.normalised) << "from " << c.given;
    }
}

TEST(Calendar, FieldsAtTheLimitsOf32BitsGiveMinusOne) {
    CalendarTime t{INT_MAX, INT_MAX, INT_MAX, 1, 1, 108};
    EXPECT_EQ(cal_to_seconds(t), -1);
    CalendarTime u{0, 0, 0, INT_MIN, INT_MIN, 108};
    EXPECT_EQ(cal_to_seconds(u), -1);
}

TEST(Calendar, RoundTripsOverTheSignedRange) {
    // A spread of values over 0 .. 2^31 - 1 with no relation to day or year lengths.
    for (std::uint32_t s = 0; s < 2'147'483'647u - 7'919'993u; s += 7'919'993u) {
        for (std::uint32_t v : {s, s + 59u, s + 86'399u}) {
            CalendarTime t;
            cal_from_seconds(v, t);
            ASSERT_GE(t.month, 1);
            ASSERT_LE(t.month, 12);
            ASSERT_GE(t.day, 1);
            ASSERT_LE(t.day, 31);
            CalendarTime before = t;
            ASSERT_EQ(cal_to_seconds(t), static_cast<std::int32_t>(v));
            ASSERT_EQ(t, before);
        }
    }
    CalendarTime last;
    cal_from_seconds(2'147'483'647u, last);
    EXPECT_EQ(cal_to_seconds(last), 2'147'483'647);
}

TEST(Calendar, TopHalfOfTheCounterIsOutsideTheSignedResult) {
    for (std::uint32_t v : {2'147'483'648u, 3'000'000'000u, 4'294'967'295u}) {
        CalendarTime t;
        cal_from_seconds(v, t);
        EXPECT_EQ(cal_to_seconds(t), -1) << v;
    }
}
