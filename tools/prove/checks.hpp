// The integer forms of the rate reading's and the dose screen's arithmetic against the forms
// they replace: the floating-point expressions on the host's IEEE single and double types
// (round to nearest, ties to even) and 64-bit division. Each check says whether one case
// agrees bit for bit. Shared by `make prove` (whole domains) and the unit tests (samples).
#pragma once
#include <bit>
#include <cstdint>
#include <limits>

#include "core/udiv64.hpp"
#include "measure/rate_arith.hpp"

namespace prove {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// The limits of an interval the reading uses, in ticks, and the window lengths in intervals.
inline constexpr std::uint32_t MIN_INTERVAL = 11;
inline constexpr std::uint32_t MAX_INTERVAL = 7'999'999;
inline constexpr std::uint32_t MIN_COUNT = 9;
inline constexpr std::uint32_t MAX_COUNT = 399;
// The dose screen divides by these: 60 (to micro-roentgen), 1,000, and 100 of that quotient.
inline constexpr std::uint32_t DOSE_DIVISORS[] = {60, 1000, 100};

// A normal positive float as the firmware's integer form holds it.
inline MeasSingle single_of_float(float f) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    return {(bits & 0x7F'FFFFu) | 0x80'0000u, static_cast<std::int32_t>(bits >> 23) - 127 - 23};
}

inline bool same(MeasSingle a, MeasSingle b) {
    return a.sig == b.sig && a.exp == b.exp;
}

// static_cast<float>(v) for v >= 1.
inline bool check_single_of(std::uint32_t v) {
    return same(meas_single_of(v), single_of_float(static_cast<float>(v)));
}

// sum / n in single precision, sum a float (normal, positive) and 9 <= n <= 399.
inline bool check_quotient(float sum, std::uint32_t n) {
    float expected = sum / static_cast<float>(n);
    return same(meas_single_quotient(single_of_float(sum), n), single_of_float(expected));
}

// The reading from a mean interval, a float in [11, 2^23).
inline std::int32_t float_rate(float mean) {
    return static_cast<std::int32_t>(8'000'000.0 / static_cast<double>(mean) + 0.5);
}

inline bool check_rate(float mean) {
    return meas_rate_of_mean(single_of_float(mean)) == float_rate(mean);
}

// n / d and n % d by a divisor below 2^16.
inline bool check_udiv(std::uint64_t n, std::uint32_t d) {
    Udiv64 r = udiv64_small(n, d);
    return r.quot == n / d && r.rem == n % d;
}

// The whole reading from a sum of n intervals, as the firmware computes it and as the float
// expression does.
inline bool check_reading(std::uint32_t sum, std::uint32_t n) {
    float mean = static_cast<float>(sum) / static_cast<float>(n);
    return meas_rate_of_mean(meas_single_quotient(meas_single_of(sum), n)) == float_rate(mean);
}

}  // namespace prove
