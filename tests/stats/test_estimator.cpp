// The rate estimator on the image against the statistics of its source.
//
// A reading of an n-pulse window is 8,000,000 (40 s in 5 us ticks) over the mean of its
// k = n - 1 intervals. For a Poisson source of rate r the mean of k intervals is Gamma
// distributed, so the reading's mean is k/(k-1) times r (in pulses per 40 s) and its
// relative spread 1/sqrt(k-2). The 40 s count is Poisson itself: mean r * 40 s, spread
// 1/sqrt(r * 40 s). A tube with a non-paralysable dead time tau passes m = r / (1 + r tau).
// Intervals under 11 ticks are taken as double counts and dropped; intervals over 40 s as
// stale; fewer than 9 intervals read 0.
//
// Every run is seeded; the bands are four standard errors of the figure checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine.hpp"

namespace {

constexpr double TICKS_PER_READING = 8'000'000.0;
constexpr double TICK_S = 5e-6;
constexpr double MIN_INTERVAL_S = 11 * TICK_S;
constexpr std::uint16_t BKP_SETTINGS = 9, BKP_MAGIC = 10, SETTINGS_MAGIC = 6522;

struct ModeCase {
    std::uint16_t integration;
    unsigned pulses;  // the window, n
};
constexpr ModeCase WINDOWED[] = {{1, 40}, {2, 100}, {3, 400}};

// The image under test: the build's, or another one named by VEMLIK_IMAGE.
std::string image_path() {
    const char* other = std::getenv("VEMLIK_IMAGE");
    return other && *other ? other : FIRMWARE_ELF;
}

class Meter {
  public:
    explicit Meter(std::uint16_t integration) : engine_(board_, image_path()) {
        board_.backup.set_bkp(BKP_SETTINGS, integration);  // unit STD
        board_.backup.set_bkp(BKP_MAGIC, SETTINGS_MAGIC);
        engine_.power_on();
        engine_.run_for(sim::seconds(2));  // past the splash
    }
    sim::Board& board() { return board_; }
    bench::Engine& engine() { return engine_; }

    std::int32_t reading() {
        EXPECT_TRUE(engine_.run_until_idle(sim::seconds(1)));
        return std::int32_t(engine_.call(symbol("meas_read", true).value(), {0}).value);
    }
    // Samples every `period` for `count` samples, after `settle`.
    std::vector<double> readings(double settle_s, double period_s, unsigned count) {
        engine_.run_for(sim::seconds(settle_s));
        std::vector<double> v;
        for (unsigned i = 0; i < count; ++i) {
            v.push_back(reading());
            engine_.run_for(sim::seconds(period_s));
        }
        return v;
    }
    const bench::Symbol& symbol(const char* name, bool function) {
        return engine_.image().symbol(name, function);
    }
    void write_u32(std::uint32_t address, std::uint32_t v) {
        ASSERT_TRUE(engine_.write_memory(address, &v, sizeof v));
    }
    void write_u16(std::uint32_t address, std::uint16_t v) {
        ASSERT_TRUE(engine_.write_memory(address, &v, sizeof v));
    }
    void expect_clean() {
        EXPECT_TRUE(engine_.faults().empty());
        EXPECT_TRUE(board_.faults().empty());
    }

  private:
    sim::Board board_;
    bench::Engine engine_;
};

struct Sample {
    double mean, sd;
};
Sample sample_of(const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    double var = 0;
    for (double x : v) var += (x - mean) * (x - mean);
    return {mean, std::sqrt(var / double(v.size() - 1))};
}

// The figures checked, for the record.
void report(const std::string& what, const Sample& s, double expected_mean, double expected_spread,
            double n) {
    std::printf(
        "%s: %.0f samples, mean %.1f (expected %.1f, ratio %.4f +- %.4f), "
        "spread %.4f (expected %.4f)\n",
        what.c_str(), n, s.mean, expected_mean, s.mean / expected_mean,
        4 * expected_spread / std::sqrt(n), s.sd / s.mean, expected_spread);
}

// --- The window, exactly: stamps written into the ring, read by the image's own code ---

// The window holds the n stamps before ring_pos. Stamps go in slots 0..n with ring_pos at
// n + 1, so slot 0 lies just outside the window and nothing wraps. intervals[i] is the gap
// from slot i to slot i + 1.
std::int32_t read_stamps(Meter& m, const std::vector<std::uint32_t>& intervals) {
    std::uint32_t ring = m.symbol("pulse_ring", false).address;
    std::uint32_t stamp = 1'000'000;
    m.write_u32(ring, stamp);
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        stamp += intervals[i];
        m.write_u32(ring + 4 * std::uint32_t(i + 1), stamp);
    }
    m.write_u16(m.symbol("ring_pos", false).address, std::uint16_t(intervals.size() + 1));
    return m.reading();
}

struct WindowCase {
    const char* what;
    // Builds the n intervals (the first lies outside the window) and the reading they give.
    std::vector<std::uint32_t> (*intervals)(unsigned k);
    std::int32_t (*expected)(unsigned k);
};

const WindowCase WINDOW_CASES[] = {
    // The oldest interval inside the window is long enough to halve the reading; the one
    // just outside would change it again. A window one short or one long reads otherwise.
    {"edges of the window",
     [](unsigned k) {
         std::vector<std::uint32_t> v(k + 1, 1000);
         v[0] = 5000;
         v[1] = 1000 * (k + 1);  // mean 2000 ticks over k intervals
         return v;
     },
     [](unsigned) { return std::int32_t(4000); }},
    {"shortest interval kept", [](unsigned k) { return std::vector<std::uint32_t>(k + 1, 11); },
     [](unsigned) { return std::int32_t(727'273); }},
    {"double counts dropped",
     [](unsigned k) {
         std::vector<std::uint32_t> v(k + 1, 10);
         for (unsigned i = 1; i <= 9; ++i) v[i] = 2000;
         return v;
     },
     [](unsigned) { return std::int32_t(4000); }},
    {"longest interval kept",
     [](unsigned k) { return std::vector<std::uint32_t>(k + 1, 7'999'999); },
     [](unsigned) { return std::int32_t(1); }},
    {"stale intervals dropped, too few left",
     [](unsigned k) {
         std::vector<std::uint32_t> v(k + 1, 8'000'000);
         for (unsigned i = 1; i <= 8; ++i) v[i] = 2000;
         return v;
     },
     [](unsigned) { return std::int32_t(0); }},
};

TEST(Estimator, WindowReadsItsIntervalsInEveryMode) {
    for (const ModeCase& mc : WINDOWED) {
        Meter m(mc.integration);
        unsigned k = mc.pulses - 1;
        for (const WindowCase& c : WINDOW_CASES) {
            EXPECT_EQ(read_stamps(m, c.intervals(k)), c.expected(k))
                << c.what << ", window of " << mc.pulses;
        }
        m.expect_clean();
    }
}

// A regular source at the shortest interval kept reads the ceiling; one tick faster, no
// interval is kept and the screen shows "----".
TEST(Estimator, RegularSourceAtTheIntervalLimit) {
    struct {
        double period_us;
        std::int32_t reading;
    } cases[] = {{60, 666'667}, {55, 727'273}, {50, 0}};
    for (auto c : cases) {
        Meter m(1);
        m.board().tube.every(sim::us(c.period_us));
        m.engine().run_for(sim::seconds(0.2));
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(m.reading(), c.reading) << c.period_us << " us";
            m.engine().run_for(sim::ms(50));
        }
        m.expect_clean();
    }
}

// --- Poisson sources ---

TEST(Estimator, PoissonWindowMeanAndSpread) {
    // 6000 cpm: intervals of 10 ms, so the dropped double counts (under 55 us) shift the
    // mean interval by a + 1/r rather than 1/r, a 0.55 % correction.
    constexpr double CPM = 6000;
    constexpr double r = CPM / 60.0;
    struct {
        ModeCase mode;
        unsigned samples;
    } cases[] = {{WINDOWED[0], 1600}, {WINDOWED[2], 160}};
    for (auto c : cases) {
        Meter m(c.mode.integration);
        m.board().tube.cpm(CPM, 11 + c.mode.integration);
        double k = c.mode.pulses - 1;
        double window_s = c.mode.pulses / r;
        std::vector<double> v = m.readings(1.5 * window_s + 1, window_s * 1.25, c.samples);
        Sample s = sample_of(v);
        double expected_mean =
            k / (k - 1) * TICKS_PER_READING * TICK_S / (1.0 / r + MIN_INTERVAL_S);
        double expected_spread = 1.0 / std::sqrt(k - 2);
        double n = double(v.size());
        report("window of " + std::to_string(c.mode.pulses) + ", 6000 cpm", s, expected_mean,
               expected_spread, n);
        EXPECT_NEAR(s.mean / expected_mean, 1.0, 4 * expected_spread / std::sqrt(n))
            << "window of " << c.mode.pulses;
        EXPECT_NEAR(s.sd / s.mean / expected_spread, 1.0, 4 / std::sqrt(2 * n))
            << "window of " << c.mode.pulses;
        m.expect_clean();
    }
}

// Four meters on their own threads (and seeds), 20 counts each.
TEST(Estimator, CountingModeIsPoisson) {
    constexpr double CPM = 6000;
    constexpr unsigned METERS = 4;
    std::vector<double> runs[METERS];
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < METERS; ++i) {
        pool.emplace_back([&, i] {
            Meter m(0);
            m.board().tube.cpm(CPM, 5 + i);
            runs[i] = m.readings(81, 40, 20);
            m.expect_clean();
        });
    }
    for (std::thread& t : pool) t.join();
    std::vector<double> v;
    for (const auto& r : runs) v.insert(v.end(), r.begin(), r.end());
    Sample s = sample_of(v);
    double expected_mean = CPM / 60.0 * 40.0;
    double expected_spread = 1.0 / std::sqrt(expected_mean);
    double n = double(v.size());
    report("40 s count, 6000 cpm", s, expected_mean, expected_spread, n);
    EXPECT_NEAR(s.mean / expected_mean, 1.0, 4 * expected_spread / std::sqrt(n));
    EXPECT_NEAR(s.sd / s.mean / expected_spread, 1.0, 4 / std::sqrt(2 * n));
}

TEST(Estimator, DeadTimeBendsTheMean) {
    constexpr double TAU_S = 190e-6;
    struct {
        ModeCase mode;
        double cpm;
        unsigned samples;
    } cases[] = {{WINDOWED[2], 100'000, 300}, {WINDOWED[0], 300'000, 300}};
    for (auto c : cases) {
        Meter m(c.mode.integration);
        m.board().tube.cpm(c.cpm, 23);
        m.board().tube.deadtime(sim::us(TAU_S * 1e6));
        double r = c.cpm / 60.0;
        double counted = r / (1 + r * TAU_S);
        double window_s = c.mode.pulses / counted;
        std::vector<double> v = m.readings(1.5 * window_s + 0.2, window_s * 1.25, c.samples);
        Sample s = sample_of(v);
        // An interval is tau plus an exponential one: its coefficient of variation is
        // 1/(1 + r tau), and the reciprocal of a mean of k of them is high by cv^2 / k.
        double k = c.mode.pulses - 1;
        double cv = 1 / (1 + r * TAU_S);
        double expected_mean = counted * 40.0 * (1 + cv * cv / k);
        double expected_spread = cv / std::sqrt(k);
        report("window of " + std::to_string(c.mode.pulses) + ", " + std::to_string(int(c.cpm)) +
                   " cpm, 190 us dead time",
               s, expected_mean, expected_spread, double(v.size()));
        EXPECT_NEAR(s.mean / expected_mean, 1.0, 4 * expected_spread / std::sqrt(double(v.size())))
            << c.cpm << " cpm, window of " << c.mode.pulses;
        m.expect_clean();
    }
}

}  // namespace
