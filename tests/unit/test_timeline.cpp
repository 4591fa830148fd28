// The timeline keeps its earliest time without searching every slot on each change: after
// any sequence of schedules, cancels and advances, next() and the order events fire in
// must be those a full search gives.
#include <gtest/gtest.h>

#include <string>

#include <algorithm>
#include <random>
#include <vector>

#include "sim/core/timeline.hpp"

namespace {

TEST(Timeline, EarliestTimeAndFiringOrderFollowEveryChange) {
    constexpr unsigned SLOTS = 6;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 rng(seed);
        sim::Timeline tl;
        std::vector<sim::Cycles> at(SLOTS, sim::NEVER);  // the model of what is scheduled
        std::vector<unsigned> fired;
        std::vector<sim::Cycles> times;
        for (unsigned i = 0; i < SLOTS; ++i)
            tl.add([&, i] {
                fired.push_back(i);
                times.push_back(tl.now());
                at[i] = sim::NEVER;
                // An event that schedules itself again, as a periodic model does.
                if (i % 2 == 0) {
                    at[i] = tl.now() + 1 + rng() % 50;
                    tl.schedule(i, at[i]);
                }
            });
        auto earliest = [&] {
            sim::Cycles m = sim::NEVER;
            for (sim::Cycles a : at) m = std::min(m, a);
            return m;
        };
        for (int step = 0; step < 3000; ++step) {
            unsigned id = rng() % SLOTS;
            switch (rng() % 4) {
                case 0:
                case 1: {
                    sim::Cycles when = tl.now() + rng() % 100;
                    at[id] = when;
                    tl.schedule(id, when);
                    break;
                }
                case 2:
                    at[id] = sim::NEVER;
                    tl.cancel(id);
                    break;
                case 3: {
                    sim::Cycles to = tl.now() + rng() % 80;
                    std::vector<sim::Cycles> due = at;
                    fired.clear();
                    times.clear();
                    tl.advance_to(to);
                    // Every event due fired, in time order, the lowest slot first among
                    // equal times; none is left due.
                    for (std::size_t k = 0; k < fired.size(); ++k) {
                        ASSERT_LE(due[fired[k]], to) << "seed " << seed;
                        if (k > 0) {
                            ASSERT_TRUE(times[k - 1] < times[k] ||
                                        (times[k - 1] == times[k] && fired[k - 1] < fired[k]))
                                << "seed " << seed << " step " << step;
                        }
                    }
                    for (unsigned i = 0; i < SLOTS; ++i) {
                        if (due[i] <= to) {
                            ASSERT_NE(std::find(fired.begin(), fired.end(), i), fired.end())
                                << "slot " << i << " was due, seed " << seed;
                        }
                    }
                    ASSERT_GT(earliest(), to) << "seed " << seed << " step " << step;
                    break;
                }
            }
            ASSERT_EQ(tl.next(), earliest()) << "seed " << seed << " step " << step;
        }
    }
}

// Events due at one cycle fire by priority, the chip's before the parts' before the
// observers', whatever order their slots were added in; within a priority, by slot; an
// event an event schedules for the same cycle fires in the same advance.
TEST(Timeline, SameCycleEventsFireByPriorityThenSlot) {
    using P = sim::Timeline::Priority;
    sim::Timeline tl;
    std::vector<std::string> fired;
    const auto observer = tl.add([&] { fired.push_back("observer"); }, P::Observer);
    const auto part_a = tl.add([&] { fired.push_back("part a"); }, P::Part);
    sim::Timeline::EventId chip_b = 0;
    const auto chip_a = tl.add(
        [&] {
            fired.push_back("chip a");
            tl.schedule(chip_b, tl.now());
        },
        P::Chip);
    const auto part_b = tl.add([&] { fired.push_back("part b"); }, P::Part);
    chip_b = tl.add([&] { fired.push_back("chip b"); });
    for (auto id : {observer, part_b, part_a, chip_a}) tl.schedule(id, 100);
    tl.advance_to(100);
    EXPECT_EQ(fired,
              (std::vector<std::string>{"chip a", "chip b", "part a", "part b", "observer"}));
}

}  // namespace
