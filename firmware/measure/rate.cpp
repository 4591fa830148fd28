#include "measure/rate.hpp"

#include "measure/pulse.hpp"
#include "measure/rate_arith.hpp"

namespace {
// Shorter intervals are double counts of one discharge; longer ones are stale stamps.
constexpr std::uint32_t MIN_INTERVAL = 11;
constexpr std::uint32_t MAX_INTERVAL = 7'999'999;
// Fewer intervals than this say nothing about the rate yet.
constexpr std::uint32_t MIN_INTERVALS = 9;
// At most 399 intervals of at most 7,999,999 ticks: the sum stays below 2^32.
static_assert(399ull * MAX_INTERVAL < (1ull << 32));

// Adds the interval from `older` to `newer` when it is in range, and steps on to `older`.
[[gnu::always_inline]] inline void add_interval(std::uint32_t older, std::uint32_t& newer,
                                                std::uint32_t& sum, std::uint32_t& n) {
    // Modulo 2^32: a pair either side of the stamp's wrap gives its true interval.
    std::uint32_t d = newer - older;
    if (d - MIN_INTERVAL <= MAX_INTERVAL - MIN_INTERVAL) {
        sum += d;
        ++n;
    }
    newer = older;
}

std::int32_t window_rate() {
    std::uint32_t window = meas_load_once(ring_window);
    if (window == 0) return static_cast<std::int32_t>(count_result);

    // ring_pos is taken once: up to 40 stamps stored during the walk go to the spare slots,
    // which it does not read.
    std::uint32_t slots = window + RING_SPARE;
    std::uint32_t newest = (meas_load_once(ring_pos) + slots - 1) % slots;
    // The window - 1 intervals run down from the newest stamp to slot 0, then on from the top
    // slot: two straight runs, no wrap test per step.
    std::uint32_t intervals = window - 1;
    std::uint32_t first_run = newest < intervals ? newest : intervals;
    const volatile std::uint32_t* top = &pulse_ring[newest];
    std::uint32_t count = first_run;
    std::uint32_t newer = *top;
    std::uint32_t sum = 0;
    std::uint32_t n = 0;
    for (int run = 0; run < 2; ++run) {
        // Two intervals a step: the loop test is paid half as often.
        if (count & 1u) add_interval(*--top, newer, sum, n);
        for (count >>= 1; count != 0; --count) {
            add_interval(*--top, newer, sum, n);
            add_interval(*--top, newer, sum, n);
        }
        top = &pulse_ring[slots];
        count = intervals - first_run;
    }
    if (n < MIN_INTERVALS) return 0;

    // The mean in single precision, the quotient in double, done in integers with the same
    // roundings (rate_arith.hpp): the rounding is part of the reading (nine intervals
    // totalling 48,000,000 ticks read 1, not 2).
    MeasSingle mean = meas_single_quotient(meas_single_of(sum), n);
    return meas_rate_of_mean(mean);
}
}  // namespace

std::int32_t meas_read(std::uint32_t selector) {
    switch (static_cast<std::uint8_t>(selector)) {
        case MEAS_RATE:
            return window_rate();
        case MEAS_LIVE_COUNT:
            return static_cast<std::int32_t>(pulse_live_count());
        default:
            return -1;
    }
}
