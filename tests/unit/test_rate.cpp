// The rate reading from the pulse ring, and the counting-mode values.
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"
#include "measure/pulse.hpp"
#include "measure/rate.hpp"

namespace {

// Stamps far from 0, so that the interval from a cleared slot to the oldest stamp is out
// of range and does not count.
constexpr std::uint32_t BASE = 0x4000'0000;

// n stamps, oldest first, `interval` ticks apart (modulo 2^32).
std::vector<std::uint32_t> train(std::uint32_t first, unsigned n, std::uint32_t interval) {
    std::vector<std::uint32_t> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(first + i * interval);
    return v;
}

// Stamps following on from the last one, at the given intervals.
std::vector<std::uint32_t> then(std::vector<std::uint32_t> v,
                                const std::vector<std::uint32_t>& intervals) {
    for (std::uint32_t d : intervals) v.push_back(v.back() + d);
    return v;
}

std::vector<std::uint32_t> repeat(std::uint32_t d, unsigned n) {
    return std::vector<std::uint32_t>(n, d);
}

struct RingCase {
    const char* name;
    std::uint16_t window;
    std::uint16_t pos;                  // ring_pos: the newest stamp is in the slot before it
    std::vector<std::uint32_t> stamps;  // oldest first; every other slot holds 0
    std::int32_t expected;
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name << " (window " << c.window << ", ring_pos " << c.pos << ")";
}

std::vector<RingCase> ring_cases() {
    std::vector<std::uint32_t> nine_of_200k = train(BASE, 10, 200'000);
    return {
        {"cleared ring", 40, 0, {}, 0},
        {"eight intervals in range", 40, 17, train(BASE, 9, 200'000), 0},
        {"nine intervals in range", 40, 17, nine_of_200k, 40},
        {"one pulse a second, short window full", 40, 0, train(BASE, 40, 200'000), 40},
        {"one pulse a second, medium window full", 100, 55, train(BASE, 100, 200'000), 40},
        {"one pulse a second, long window full", 400, 123, train(BASE, 400, 200'000), 40},
        {"mean 100,000 ticks", 100, 139, train(BASE, 100, 100'000), 80},
        {"nine intervals of 11 ticks", 40, 30, train(BASE, 10, 11), 727'273},
        {"nine intervals totalling 48,000,000 ticks", 40, 12,
         then({BASE}, {5'333'333, 5'333'333, 5'333'333, 5'333'333, 5'333'333, 5'333'333, 5'333'334,
                       5'333'334, 5'333'334}),
         1},
        {"interval of 11 ticks is used", 40, 20, then(nine_of_200k, {11}), 44},
        {"interval of 10 ticks is dropped", 40, 20, then(nine_of_200k, {10}), 40},
        {"interval of 7,999,999 ticks is used", 40, 20, then(nine_of_200k, {7'999'999}), 8},
        {"interval of 8,000,000 ticks is dropped", 40, 20, then(nine_of_200k, {8'000'000}), 40},
        {"stamps either side of the 32-bit wrap", 40, 40,
         train(0xFFFF'FFFFu - 1'000'000, 40, 200'000), 40},
        {"window runs back over slot 0 to the last slot", 40, 5, train(BASE, 40, 200'000), 40},
        {"the spare slots behind the window are not read", 40, 33,
         then(train(BASE, 40, 11), repeat(200'000, 40)), 40},
        {"first pulses after a mode change count from the cleared slot", 40, 9,
         train(200'000, 9, 200'000), 40},
        {"long window counts all 399 intervals", 400, 7,
         then(train(BASE, 200, 100'000), repeat(300'000, 200)), 40},
    };
}

class RateRing : public BoardTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RateRing, ReadsTheRate) {
    const RingCase& c = GetParam();
    unsigned slots = c.window + RING_SPARE;
    ASSERT_LE(c.stamps.size(), slots);
    for (unsigned i = 0; i < PULSE_RING_SLOTS; ++i) pulse_ring[i] = 0;
    ring_window = c.window;
    ring_pos = c.pos;
    for (unsigned i = 0; i < c.stamps.size(); ++i) {
        unsigned age = unsigned(c.stamps.size()) - i;  // 1 for the newest
        pulse_ring[(c.pos + slots - age) % slots] = c.stamps[i];
    }
    EXPECT_EQ(meas_read(MEAS_RATE), c.expected);
    // The reading keeps no state: the same ring reads the same.
    EXPECT_EQ(meas_read(MEAS_RATE), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RateRing, ::testing::ValuesIn(ring_cases()),
                         [](const ::testing::TestParamInfo<RingCase>& case_info) {
                             std::string name;
                             for (const char* p = case_info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

using Rate = BoardTest;

TEST_F(Rate, CountingModeReturnsTheLastWindowWhateverTheRingHolds) {
    std::vector<std::uint32_t> stamps = train(BASE, 80, 200'000);
    for (unsigned i = 0; i < stamps.size(); ++i) pulse_ring[i] = stamps[i];
    ring_pos = 0;
    ring_window = 0;
    count_result = 1234;
    EXPECT_EQ(meas_read(MEAS_RATE), 1234);
    count_result = 0;
    EXPECT_EQ(meas_read(MEAS_RATE), 0);
}

TEST_F(Rate, SelectorsLookAtTheLowByteOnly) {
    RCC_APB1ENR.set(RCC_APB1ENR_TIM2EN);
    TIM2_CNT.write(0x1234);  // counter stopped: it keeps this value
    overflow_count = 3;
    ring_window = 0;
    count_result = 77;

    EXPECT_EQ(meas_read(MEAS_RATE), 77);
    EXPECT_EQ(meas_read(0x100), 77);
    EXPECT_EQ(meas_read(MEAS_LIVE_COUNT), 0x3'1234);
    EXPECT_EQ(meas_read(0x101), 0x3'1234);
    EXPECT_EQ(meas_read(2), -1);
    EXPECT_EQ(meas_read(255), -1);
    EXPECT_EQ(meas_read(0xFFFF'FF02u), -1);
}

TEST_F(Rate, LiveCountIsTheRunningCountInEveryMode) {
    RCC_APB1ENR.set(RCC_APB1ENR_TIM2EN);
    TIM2_CNT.write(0xFFFF);
    overflow_count = 0xFFFF;
    for (std::uint16_t window : {0, 40, 100, 400}) {
        ring_window = window;
        EXPECT_EQ(meas_read(MEAS_LIVE_COUNT), -1) << "window " << window;  // 0xFFFFFFFF
    }
}

// The whole road on the host: tube pulses captured by TIM2 through the firmware's
// handler, read back once the window has filled.
class RatePulseTrain : public BoardTest, public ::testing::WithParamInterface<std::uint8_t> {};

TEST_P(RatePulseTrain, OnePulseASecondReadsForty) {
    std::uint8_t mode = GetParam();
    pulse_input_init();
    meas_set_mode(mode);
    board.tube.every(sim::seconds(1));
    unsigned window = mode == INTEG_SHORT ? 40 : mode == INTEG_MEDIUM ? 100 : 400;
    idle(sim::seconds(window + 2));
    EXPECT_EQ(meas_read(MEAS_RATE), 40);
    idle(sim::seconds(37.5));
    EXPECT_EQ(meas_read(MEAS_RATE), 40);
}

INSTANTIATE_TEST_SUITE_P(Modes, RatePulseTrain,
                         ::testing::Values(INTEG_SHORT, INTEG_MEDIUM, INTEG_LONG),
                         [](const ::testing::TestParamInfo<std::uint8_t>& case_info) {
                             return "mode" + std::to_string(case_info.param);
                         });

}  // namespace
