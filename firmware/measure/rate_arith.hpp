// The rate reading's arithmetic in integers. The reading is defined by single-precision
// and double-precision steps (the mean of the intervals as a float, the quotient in double);
// the chip has no floating-point unit, so these functions give the same results bit for bit
// with 32-bit integer operations and the core's divide instruction.
#pragma once
#include <bit>
#include <cstdint>

// A positive single-precision value: sig * 2^exp with 2^23 <= sig < 2^24, which is how a
// normal float holds it (the hidden bit made explicit).
struct MeasSingle {
    std::uint32_t sig;
    std::int32_t exp;
};

// wide * 2^exp rounded to 24 significant bits, to nearest with ties to even, as the float
// operations round. `sticky` says that nonzero bits below `wide` were cut off already, so a
// value that looks like a tie lies above it.
constexpr MeasSingle meas_round_single(std::uint32_t wide, std::int32_t exp, bool sticky) {
    int width = 32 - std::countl_zero(wide);
    if (width <= 24) return {wide << (24 - width), exp - (24 - width)};
    int shift = width - 24;
    std::uint32_t sig = wide >> shift;
    std::uint32_t rest = wide & ((1u << shift) - 1);
    std::uint32_t half = 1u << (shift - 1);
    if (rest > half || (rest == half && (sticky || (sig & 1u)))) ++sig;
    if (sig == 1u << 24) return {sig >> 1, exp + shift + 1};
    return {sig, exp + shift};
}

// static_cast<float>(v) for v > 0: a float holds 24 bits, the rest round away.
constexpr MeasSingle meas_single_of(std::uint32_t v) {
    return meas_round_single(v, 0, false);
}

// a / n in single precision, for 9 <= n <= 511 (n itself a float exactly). The quotient of
// sig * 2^11 by n, with its remainder as the sticky bit, holds 25 to 32 bits: enough for
// the 24 kept, the rounding bit below them and the rest, so rounding it once is rounding the
// exact quotient. It is taken in two divisions (sig / n, then the remainder's 11 more bits)
// because sig * 2^11 needs 35 bits; sig / n < 2^24 / 9 keeps the quotient within 32.
constexpr MeasSingle meas_single_quotient(MeasSingle a, std::uint32_t n) {
    constexpr int MORE = 11;
    std::uint32_t high = a.sig / n;
    std::uint32_t r = a.sig % n;
    std::uint32_t low = (r << MORE) / n;
    std::uint32_t r2 = (r << MORE) % n;
    return meas_round_single((high << MORE) | low, a.exp - MORE, r2 != 0);
}

// The reading from the mean interval m in ticks, 11 <= m < 2^23:
//   static_cast<std::int32_t>(8,000,000.0 / static_cast<double>(m) + 0.5).
// The exact value x = 8,000,000 / m = 8,000,000 * 2^s / sig (s = -exp) is at least
// 1 / (2 * sig) = x / (16,000,000 * 2^s) >= x * 2^-44 away from any half integer that it
// does not equal, while the two double roundings (of the quotient, then of the sum with 0.5)
// move it by less than x * 2^-51: so the double form truncates to floor(x + 0.5), which is
// what this computes exactly as (floor(2x) + 1) / 2. floor(2x) is a long division of
// 8,000,000 * 2^(s+1) by sig, 8 bits at a time, so that the remainder (below sig < 2^24)
// shifted by 8 stays within 32 bits.
constexpr std::int32_t meas_rate_of_mean(MeasSingle m) {
    constexpr std::uint32_t TICKS_PER_READING = 8'000'000;
    constexpr int STEP = 8;
    std::uint32_t r = TICKS_PER_READING;  // below sig: the first quotient digit is 0
    std::uint32_t q = 0;
    for (int bits = 1 - m.exp; bits > 0; bits -= STEP) {
        int k = bits < STEP ? bits : STEP;
        r <<= k;
        q = (q << k) | (r / m.sig);
        r %= m.sig;
    }
    return static_cast<std::int32_t>((q + 1) >> 1);
}
