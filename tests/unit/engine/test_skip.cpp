// The fast paths (busy-waits made without the core, exceptions and sleep inside the
// emulator): the firmware image runs on two boards, one with the fast paths and one
// emulating every instruction, and both must end in the same state at the same times,
// every pin's trace included.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bench/engine.hpp"
#include "sim/trace/vcd.hpp"

namespace {

struct SkipCase {
    const char* name;
    bool display;  // fitted: its busy flag is polled; missing: every poll runs out
    sim::Cycles run;
};

void PrintTo(const SkipCase& c, std::ostream* os) {
    *os << c.name;
}

struct Outcome {
    std::string trace;  // every pin change, as a Value Change Dump
    bench::Profile profile;
    std::string row1, row2;
    std::uint64_t skipped = 0;
    std::uint64_t starts = 0;
    std::string tick;
};

Outcome run(const SkipCase& c, bool fast) {
    sim::Board board;
    board.settings.display_fitted = c.display;
    board.lcd.set_fitted(c.display);
    bench::Engine engine(board, FIRMWARE_IMAGE);
    engine.set_fast(fast);
    Outcome r;
    std::ostringstream vcd;
    sim::VcdWriter writer(board, vcd);
    engine.power_on();
    engine.run_for(c.run);
    writer.finish();
    r.trace = vcd.str();
    r.profile = engine.profile();
    r.row1 = board.lcd.row(0);
    r.row2 = board.lcd.row(1);
    r.skipped = engine.skipped_passes();
    r.starts = engine.emulator_starts();
    r.tick = engine.peek("tick_count").dump();
    return r;
}

class Skip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(Skip, SameAsEveryInstructionEmulated) {
    Outcome fast = run(GetParam(), true);
    Outcome slow = run(GetParam(), false);
    EXPECT_GT(fast.skipped, 0u) << "no busy-wait was skipped";
    EXPECT_EQ(slow.skipped, 0u);
    // Exceptions and sleep taken inside the emulator: it is not left at each entry, return
    // and WFI.
    EXPECT_LT(fast.starts * 10, slow.starts) << fast.starts << " runs of the emulator";
    EXPECT_GT(slow.trace.size(), 1000u);
    EXPECT_TRUE(fast.trace == slow.trace) << "the pin traces differ";
    EXPECT_EQ(fast.row1, slow.row1);
    EXPECT_EQ(fast.row2, slow.row2);
    EXPECT_EQ(fast.tick, slow.tick);
    const bench::Profile &f = fast.profile, &s = slow.profile;
    EXPECT_EQ(f.elapsed, s.elapsed);
    EXPECT_EQ(f.asleep, s.asleep);
    EXPECT_EQ(f.instructions, s.instructions);
    EXPECT_EQ(f.passes, s.passes);
    EXPECT_EQ(f.longest_pass, s.longest_pass);
    EXPECT_EQ(f.longest_pass_instructions, s.longest_pass_instructions);
    EXPECT_EQ(f.longest_refresh_gap, s.longest_refresh_gap);
    EXPECT_EQ(f.stack_lowest, s.stack_lowest);
    ASSERT_EQ(f.handlers.size(), s.handlers.size());
    for (std::size_t i = 0; i < f.handlers.size(); ++i) {
        EXPECT_EQ(f.handlers[i].name, s.handlers[i].name);
        EXPECT_EQ(f.handlers[i].entries, s.handlers[i].entries);
        EXPECT_EQ(f.handlers[i].instructions, s.handlers[i].instructions);
        EXPECT_EQ(f.handlers[i].cycles, s.handlers[i].cycles);
        EXPECT_EQ(f.handlers[i].cycles_max, s.handlers[i].cycles_max);
    }
}

INSTANTIATE_TEST_SUITE_P(Image, Skip,
                         ::testing::Values(SkipCase{"display_fitted", true, sim::ms(2500)},
                                           SkipCase{"display_missing", false, sim::ms(2500)}),
                         [](const ::testing::TestParamInfo<SkipCase>& case_info) {
                             return std::string(case_info.param.name);
                         });

}  // namespace
