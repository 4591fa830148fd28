// The integer arithmetic of the rate reading and the dose screen against the float and 64-bit
// forms it replaces: boundaries and a seeded random sample of the domains `make prove` walks
// whole. A failure names the seed and the case, so it can be replayed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "fixture.hpp"
#include "measure/pulse.hpp"
#include "measure/rate.hpp"
#include "tools/prove/checks.hpp"

namespace {

using namespace prove;

constexpr std::uint32_t SEED = 20261225;
constexpr unsigned SAMPLES = 100'000;

float next_up(float f) {
    return std::nextafter(f, INFINITY);
}
float next_down(float f) {
    return std::nextafter(f, 0.0f);
}

TEST(RateArith, IntegerToFloatRoundsAsTheConversion) {
    // Exact below 2^24; above it ties go to the even significand, and the top values round
    // up into the next power of two.
    std::vector<std::uint32_t> cases = {
        1,           2,           99,          0x00FF'FFFF,    0x0100'0000,  0x0100'0001,
        0x0100'0002, 0x0100'0003, 0x0100'0005, 0x0300'0002,    0x0300'0006,  0x7FFF'FFBF,
        0x7FFF'FFC0, 0x8000'0080, 0x8000'0180, 3'191'999'601u, 0xFFFF'FF7Fu, 0xFFFF'FF80u,
        0xFFFF'FFFFu};
    std::mt19937 rng(SEED);
    for (unsigned i = 0; i < SAMPLES; ++i) cases.push_back(std::max(1u, std::uint32_t(rng())));
    for (std::uint32_t v : cases) EXPECT_TRUE(check_single_of(v)) << "v " << v << " seed " << SEED;
}

TEST(RateArith, QuotientRoundsAsTheFloatDivision) {
    std::mt19937 rng(SEED);
    for (std::uint32_t n = MIN_COUNT; n <= MAX_COUNT; ++n) {
        float lo = static_cast<float>(MIN_INTERVAL * n);
        float hi = static_cast<float>(MAX_INTERVAL * n);
        std::vector<float> sums = {lo, next_up(lo), next_down(hi), hi};
        std::uniform_int_distribution<std::uint32_t> between(std::bit_cast<std::uint32_t>(lo),
                                                             std::bit_cast<std::uint32_t>(hi));
        for (unsigned i = 0; i < SAMPLES / 400; ++i)
            sums.push_back(std::bit_cast<float>(between(rng)));
        for (float s : sums)
            EXPECT_TRUE(check_quotient(s, n)) << s << " / " << n << " seed " << SEED;
    }
}

TEST(RateArith, ReadingFromTheMeanRoundsAsTheDoubleForm) {
    // Means whose quotient is exactly a half integer (8,000,000 / (16,000,000 / 5^k)) round
    // up; their neighbours either side must round as the double form does.
    std::vector<float> means = {11.0f, 5'333'333.5f, 200'000.0f, 100'000.0f,
                                next_down(8'388'608.0f)};
    for (float m : {3'200'000.0f, 640'000.0f, 128'000.0f, 25'600.0f, 5'120.0f, 1'024.0f}) {
        means.push_back(m);
        means.push_back(next_up(m));
        means.push_back(next_down(m));
    }
    std::mt19937 rng(SEED);
    std::uniform_int_distribution<std::uint32_t> between(
        std::bit_cast<std::uint32_t>(11.0f), std::bit_cast<std::uint32_t>(8'388'607.5f));
    for (unsigned i = 0; i < SAMPLES; ++i) means.push_back(std::bit_cast<float>(between(rng)));
    for (float m : means) EXPECT_TRUE(check_rate(m)) << "mean " << m << " seed " << SEED;
    // The known readings, through the whole chain from the sum.
    EXPECT_EQ(meas_rate_of_mean(meas_single_quotient(meas_single_of(48'000'000), 9)),
              float_rate(48'000'000.0f / 9.0f));
    EXPECT_EQ(float_rate(48'000'000.0f / 9.0f), 1);
}

TEST(RateArith, WholeReadingFromSumAndCount) {
    std::mt19937 rng(SEED);
    std::uniform_int_distribution<std::uint32_t> count(MIN_COUNT, MAX_COUNT);
    for (unsigned i = 0; i < SAMPLES; ++i) {
        std::uint32_t n = count(rng);
        std::uniform_int_distribution<std::uint32_t> sum(MIN_INTERVAL * n, MAX_INTERVAL * n);
        std::uint32_t s = sum(rng);
        EXPECT_TRUE(check_reading(s, n)) << "sum " << s << " n " << n << " seed " << SEED;
    }
}

TEST(RateArith, SmallDivisorDivisionMatchesTheNativeOne) {
    std::mt19937_64 rng(SEED);
    for (std::uint32_t d : DOSE_DIVISORS) {
        std::vector<std::uint64_t> cases = {0,
                                            1,
                                            d - 1,
                                            d,
                                            0xFFFF'FFFFull,
                                            0x1'0000'0000ull,
                                            (std::uint64_t(d - 1) << 32) | 0xFFFF'FFFFu,
                                            std::uint64_t(d) << 32,
                                            ~0ull,
                                            ~0ull - d};
        for (unsigned i = 0; i < SAMPLES / 10; ++i) cases.push_back(rng() >> (rng() % 64));
        for (std::uint64_t n : cases)
            EXPECT_TRUE(check_udiv(n, d)) << n << " / " << d << " seed " << SEED;
    }
}

// The reading as the firmware walks the ring (two runs split at slot 0) against a walk with a
// wrap test per step and the float expression, for every position of the newest stamp in
// every window, on random stamps with intervals in and out of range.
using RateWalk = BoardTest;

std::int32_t reference_reading(std::uint32_t window, std::uint32_t pos) {
    std::uint32_t slots = window + RING_SPARE;
    std::uint32_t newer = (pos + slots - 1) % slots;
    std::uint64_t sum = 0;
    std::uint32_t n = 0;
    for (std::uint32_t i = 1; i < window; ++i) {
        std::uint32_t older = newer == 0 ? slots - 1 : newer - 1;
        std::uint32_t d = pulse_ring[newer] - pulse_ring[older];
        if (d >= MIN_INTERVAL && d <= MAX_INTERVAL) {
            sum += d;
            ++n;
        }
        newer = older;
    }
    if (n < MIN_COUNT) return 0;
    float mean = static_cast<float>(sum) / static_cast<float>(n);
    return float_rate(mean);
}

TEST_F(RateWalk, EveryStartMatchesTheWrappingWalk) {
    std::mt19937 rng(SEED);
    // Mostly in range, some too short or too long, some far apart around the stamp's wrap.
    std::discrete_distribution<int> kind({80, 8, 8, 4});
    for (std::uint16_t window : {40, 100, 400}) {
        std::uint32_t slots = window + RING_SPARE;
        for (std::uint32_t pos = 0; pos < slots; ++pos) {
            std::uint32_t stamp = rng();
            for (std::uint32_t i = 0; i < slots; ++i) {
                switch (kind(rng)) {
                    case 0:
                        stamp += 11 + rng() % (MAX_INTERVAL - 10);
                        break;
                    case 1:
                        stamp += rng() % 11;
                        break;
                    case 2:
                        stamp += MAX_INTERVAL + 1 + rng() % 1000;
                        break;
                    default:
                        stamp += rng();
                        break;
                }
                pulse_ring[(pos + i) % slots] = stamp;  // the newest in the slot before pos
            }
            ring_window = window;
            ring_pos = static_cast<std::uint16_t>(pos);
            std::int32_t expected = reference_reading(window, pos);
            ASSERT_EQ(meas_read(MEAS_RATE), expected)
                << "window " << window << " ring_pos " << pos << " seed " << SEED;
        }
    }
}

}  // namespace
