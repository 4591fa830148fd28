// The long runs' progress line: plain lines at each tenth off a terminal, one line rewritten
// in place on one, with the time taken and the estimate from a clock the test moves.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/progress.hpp"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Progress, OffATerminalOneLinePerTenthWithTheEstimate) {
    std::ostringstream out;
    double now = 100;
    tools::Progress p(out, "soak", "seeds", 20, false, 0, [&] { return now; });
    for (int i = 0; i < 20; ++i) {
        now += 3;  // 3 s a seed
        p.advance();
    }
    p.finish();
    std::vector<std::string> lines = lines_of(out.str());
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "soak: 2/20 seeds (10 %), 0:06 elapsed, about 0:54 left");
    EXPECT_EQ(lines[4], "soak: 10/20 seeds (50 %), 0:30 elapsed, about 0:30 left");
    EXPECT_EQ(lines[9], "soak: 20/20 seeds (100 %), 1:00 elapsed, done");
    EXPECT_EQ(out.str().find('\r'), std::string::npos);
}

TEST(Progress, TheEstimateFollowsTheWeightsDone) {
    std::ostringstream out;
    double now = 0;
    // One item of weight 9 and nine of weight 1: after the heavy one, 90 % is done.
    tools::Progress p(out, "characterise", "runs", 10, false, 18, [&] { return now; });
    now = 90;
    p.advance(9);
    EXPECT_EQ(lines_of(out.str()).back(),
              "characterise: 1/10 runs (50 %), 1:30 elapsed, about 1:30 left");
}

TEST(Progress, TheLastLineOnlyWhenTheLastItemIsDone) {
    std::ostringstream out;
    double now = 0;
    // Weights that reach the whole before the count does: the line for all of it waits.
    tools::Progress p(out, "soak", "seeds", 3, false, 10, [&] { return now; });
    now = 10;
    p.advance(10);
    p.advance(0);
    EXPECT_EQ(lines_of(out.str()).size(), 1u);
    EXPECT_EQ(out.str().find("done"), std::string::npos);
    p.advance(0);
    EXPECT_EQ(lines_of(out.str()).back(), "soak: 3/3 seeds (100 %), 0:10 elapsed, done");
}

TEST(Progress, OnATerminalOneLineRewrittenAtMostFourTimesASecond) {
    std::ostringstream out;
    double now = 0;
    tools::Progress p(out, "prove", "slices", 1000, true, 0, [&] { return now; });
    for (int i = 0; i < 1000; ++i) {
        now += 0.001;  // a second in all
        p.advance();
    }
    std::string text = out.str();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    std::size_t draws = 0;
    for (std::size_t at = 0; (at = text.find("\r\033[K", at)) != std::string::npos; ++at) ++draws;
    // The first at the start, then one each 0.25 s, and the last at the end.
    EXPECT_GE(draws, 4u);
    EXPECT_LE(draws, 6u);
    EXPECT_NE(text.rfind("prove: 1000/1000 slices (100 %), 0:01 elapsed, done"), std::string::npos);
    p.note("u32 -> float: 0 mismatches");
    p.finish();
    text = out.str();
    EXPECT_NE(text.find("\r\033[Ku32 -> float: 0 mismatches\n\r\033[Kprove: 1000/1000"),
              std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Progress, DurationsInMinutesAndHours) {
    EXPECT_EQ(tools::Progress::duration(7.4), "0:07");
    EXPECT_EQ(tools::Progress::duration(760), "12:40");
    EXPECT_EQ(tools::Progress::duration(3723), "1:02:03");
    EXPECT_EQ(tools::Progress::duration(-1), "0:00");
}

}  // namespace
