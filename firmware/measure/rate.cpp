#include "measure/rate.hpp"

#include "hw/registers.hpp"
#include "measure/pulse.hpp"

namespace {
// A reading is pulses per 40 s, and 40 s are 8,000,000 time-stamp ticks of 5 us.
constexpr double TICKS_PER_READING = 8'000'000.0;
// Shorter intervals are double counts of one discharge; longer ones are stale stamps.
constexpr std::uint32_t MIN_INTERVAL = 11;
constexpr std::uint32_t MAX_INTERVAL = 7'999'999;
// Fewer intervals than this say nothing about the rate yet.
constexpr std::uint32_t MIN_INTERVALS = 9;

std::int32_t window_rate() {
    std::uint32_t window = ring_window;
    if (window == 0) return static_cast<std::int32_t>(count_result);

    // ring_pos is taken once: up to 40 stamps stored during the walk go to the spare slots,
    // which it does not read.
    std::uint32_t slots = window + RING_SPARE;
    std::uint32_t newer = (ring_pos + slots - 1) % slots;
    std::uint32_t newer_stamp = pulse_ring[newer];
    std::uint64_t sum = 0;
    std::uint32_t n = 0;
    for (std::uint32_t i = 1; i < window; ++i) {
        std::uint32_t older = newer == 0 ? slots - 1 : newer - 1;
        std::uint32_t older_stamp = pulse_ring[older];
        // Modulo 2^32: a pair either side of the stamp's wrap gives its true interval.
        std::uint32_t d = newer_stamp - older_stamp;
        if (d >= MIN_INTERVAL && d <= MAX_INTERVAL) {
            sum += d;
            ++n;
        }
        newer = older;
        newer_stamp = older_stamp;
    }
    if (n < MIN_INTERVALS) return 0;

    // The mean in single precision, the quotient in double: the rounding is part of the
    // reading (nine intervals totalling 48,000,000 ticks read 1, not 2).
    float mean = static_cast<float>(sum) / static_cast<float>(n);
    return static_cast<std::int32_t>(TICKS_PER_READING / static_cast<double>(mean) + 0.5);
}
}  // namespace

std::int32_t meas_read(std::uint32_t selector) {
    switch (static_cast<std::uint8_t>(selector)) {
        case MEAS_RATE:
            return window_rate();
        case MEAS_LIVE_COUNT: {
            std::uint32_t high = overflow_count;
            std::uint32_t low = TIM2_CNT.read() & 0xFFFFu;
            return static_cast<std::int32_t>((high << 16) | low);
        }
        default:
            return -1;
    }
}
