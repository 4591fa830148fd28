// make prove: the integer arithmetic of the rate reading and of the dose screen against the
// floating-point and 64-bit forms it replaces, over the whole of every domain the firmware
// meets, on every core. Prints per check the cases, the mismatches and the time; exits 1 on
// any mismatch.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/progress.hpp"
#include "tools/prove/checks.hpp"

namespace {

struct Outcome;

// A slice of one check's domain: cases [begin, end) of a check by index, run by `run`, which
// loops over them with the check inlined.
struct Task {
    std::function<void(std::uint64_t, std::uint64_t, Outcome&)> run;
    std::uint64_t begin;
    std::uint64_t end;
};

struct Outcome {
    std::uint64_t cases = 0;
    std::uint64_t mismatches = 0;
    std::vector<std::uint64_t> first;  // a few failing indices, to report
};

// Cuts [begin, end) into slices of at most 2^22 cases.
template <typename Check>
void add_tasks(std::vector<Task>& tasks, Check check, std::uint64_t begin, std::uint64_t end) {
    constexpr std::uint64_t SLICE = 1u << 22;
    auto slice = [check](std::uint64_t b, std::uint64_t e, Outcome& o) {
        for (std::uint64_t c = b; c < e; ++c) {
            if (check(c)) continue;
            ++o.mismatches;
            if (o.first.size() < 5) o.first.push_back(c);
        }
        o.cases += e - b;
    };
    for (std::uint64_t b = begin; b < end; b += SLICE)
        tasks.push_back({slice, b, std::min(end, b + SLICE)});
}

// A check: its name and the slices of its domain.
struct Check {
    std::string name;
    std::vector<Task> tasks;
};

Outcome run(const Check& check, unsigned threads, tools::Progress& progress) {
    auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    Outcome total;
    std::mutex m;
    std::vector<std::thread> pool;
    const std::vector<Task>& tasks = check.tasks;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Outcome mine;
            for (std::size_t i; (i = next.fetch_add(1)) < tasks.size();) {
                const Task& task = tasks[i];
                task.run(task.begin, task.end, mine);
                progress.advance(double(task.end - task.begin));
            }
            std::lock_guard lock(m);
            total.cases += mine.cases;
            total.mismatches += mine.mismatches;
            for (std::uint64_t c : mine.first)
                if (total.first.size() < 5) total.first.push_back(c);
        });
    }
    for (std::thread& t : pool) t.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "%-44s %14llu cases %6llu mismatches %8.1f s",
                  check.name.c_str(), static_cast<unsigned long long>(total.cases),
                  static_cast<unsigned long long>(total.mismatches), s);
    progress.note(line);
    for (std::uint64_t c : total.first) {
        std::snprintf(line, sizeof line, "    mismatch at case %llu",
                      static_cast<unsigned long long>(c));
        progress.note(line);
    }
    return total;
}

std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// A fixed, well-spread 64-bit value for each index (the splitmix64 finaliser): random
// dividends that every run repeats.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E37'79B9'7F4A'7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D0'49BB'1331'11EBull;
    return x ^ (x >> 31);
}

float from_bits(std::uint64_t b) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(b));
}

}  // namespace

int main() {
    using namespace prove;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::printf("threads: %u\n", threads);
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    std::vector<Check> checks;
    {  // Every conversion of an interval sum to float: every nonzero 32-bit value.
        Check& c = checks.emplace_back(Check{"u32 -> float, 1 .. 2^32-1", {}});
        add_tasks(
            c.tasks, [](std::uint64_t v) { return check_single_of(std::uint32_t(v)); }, 1,
            1ull << 32);
    }
    {  // Every float sum of n intervals in range, for every n: the floats from that of
       // 11 n to that of 7,999,999 n.
        Check& c =
            checks.emplace_back(Check{"float sum / n, n = 9 .. 399, every sum in range", {}});
        for (std::uint32_t n = MIN_COUNT; n <= MAX_COUNT; ++n) {
            std::uint32_t lo = bits(static_cast<float>(MIN_INTERVAL * n));
            std::uint32_t hi = bits(static_cast<float>(MAX_INTERVAL * n));
            add_tasks(
                c.tasks, [n](std::uint64_t b) { return check_quotient(from_bits(b), n); }, lo,
                std::uint64_t(hi) + 1);
        }
    }
    {  // Every mean the quotient can give, and beyond: the floats in [11, 2^23).
        Check& c = checks.emplace_back(Check{"8e6 / double(mean) + 0.5, mean in [11, 2^23)", {}});
        add_tasks(
            c.tasks, [](std::uint64_t b) { return check_rate(from_bits(b)); }, bits(11.0f),
            bits(8'388'608.0f));
    }
    for (std::uint32_t d : DOSE_DIVISORS) {
        std::string div = std::to_string(d);
        // Every 32-bit dividend: the low word's two steps with every digit and remainder.
        add_tasks(
            checks.emplace_back(Check{"u64 / " + div + ", every dividend below 2^32", {}}).tasks,
            [d](std::uint64_t v) { return check_udiv(v, d); }, 0, 1ull << 32);
        // Every high word (the first step), its low word varied with it.
        add_tasks(
            checks.emplace_back(Check{"u64 / " + div + ", every high word", {}}).tasks,
            [d](std::uint64_t h) { return check_udiv((h << 32) | (~h * 0x9E37'79B9u), d); }, 0,
            1ull << 32);
        // Every remainder from the high word with every next 16-bit digit, both extremes
        // of the last digit.
        add_tasks(
            checks.emplace_back(Check{"u64 / " + div + ", every remainder and digit", {}}).tasks,
            [d](std::uint64_t i) {
                std::uint64_t r = i >> 17, digit = (i >> 1) & 0xFFFF, last = (i & 1) * 0xFFFF;
                return check_udiv((r << 32) | (digit << 16) | last, d);
            },
            0, std::uint64_t(d) << 17);
        // Random 64-bit dividends, the same every run.
        add_tasks(
            checks.emplace_back(Check{"u64 / " + div + ", random 64-bit dividends", {}}).tasks,
            [d](std::uint64_t i) { return check_udiv(mix(i), d); }, 0, 1ull << 30);
    }

    std::uint64_t slices = 0;
    double all_cases = 0;
    for (const Check& c : checks)
        for (const Task& t : c.tasks) {
            ++slices;
            all_cases += double(t.end - t.begin);
        }
    tools::Progress progress(std::cout, "prove", "slices", slices, isatty(STDOUT_FILENO) != 0,
                             all_cases);
    std::uint64_t mismatches = 0;
    std::uint64_t cases = 0;
    for (const Check& c : checks) {
        Outcome o = run(c, threads, progress);
        cases += o.cases;
        mismatches += o.mismatches;
    }
    progress.finish();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("total: %llu cases, %llu mismatches, %.1f s\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(mismatches),
                s);
    return mismatches == 0 ? 0 : 1;
}
