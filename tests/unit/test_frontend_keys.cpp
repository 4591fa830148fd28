// The front end's reading of a terminal's key characters as presses, holds and releases.
#include <gtest/gtest.h>

#include <vector>

#include "tools/frontend.hpp"

namespace {

using Step = tools::KeyInput::Step;
constexpr unsigned OK = sim::Keys::OK, NEXT = sim::Keys::NEXT;
constexpr double DELAY = 0.7, GAP = 0.15;

void expect_steps(const std::vector<Step>& got, const std::vector<Step>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].held, want[i].held) << "step " << i;
        EXPECT_NEAR(got[i].run, want[i].run, 1e-9) << "step " << i;
    }
}

}  // namespace

TEST(TerminalKeys, ALoneCharacterIsATapReleasedAfterTheDelay) {
    tools::KeyInput keys(DELAY, GAP);
    keys.arrive(NEXT, 10.0);
    expect_steps(keys.poll(10.0), {{NEXT, 0}});
    EXPECT_EQ(keys.held(), NEXT);
    EXPECT_FALSE(keys.deciding());
    expect_steps(keys.poll(10.69), {});
    expect_steps(keys.poll(10.71), {{0, 0}});
    EXPECT_EQ(keys.held(), 0u);
}

TEST(TerminalKeys, TerminalRepeatsHoldTheKeyUntilTheyStop) {
    // First repeat after 500 ms, then one every 33 ms, for two seconds.
    tools::KeyInput keys(DELAY, GAP);
    keys.arrive(OK, 0);
    expect_steps(keys.poll(0), {{OK, 0}});
    double t = 0.5;
    keys.arrive(OK, t);
    EXPECT_TRUE(keys.deciding());  // a repeat or a second press: time stands still
    std::vector<Step> all;
    for (t += 0.033; t < 2.0; t += 0.033) {
        keys.arrive(OK, t);
        EXPECT_FALSE(keys.deciding());
        for (const Step& s : keys.poll(t + 0.01)) all.push_back(s);
    }
    expect_steps(all, {});
    EXPECT_EQ(keys.held(), OK);
    const double last = t - 0.033;
    expect_steps(keys.poll(last + GAP - 0.01), {});
    expect_steps(keys.poll(last + GAP + 0.01), {{0, 0}});
}

TEST(TerminalKeys, ASecondTapIsAReleaseAndANewPress) {
    struct Case {
        double second;           // s after the first
        std::vector<Step> want;  // when the second is judged
    };
    const Case cases[] = {
        // Well apart: up for long enough for a scan to see it, then down again.
        {0.30, {{0, tools::KeyInput::UP_TIME}, {NEXT, 0}}},
        // Faster than the scan: the first press is first made long enough to be seen.
        {0.05,
         {{NEXT, tools::KeyInput::MIN_PRESS - 0.05}, {0, tools::KeyInput::UP_TIME}, {NEXT, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        tools::KeyInput keys(DELAY, GAP);
        keys.arrive(NEXT, 0);
        keys.poll(0);
        keys.arrive(NEXT, c.second);
        expect_steps(keys.poll(c.second + GAP - 0.01), {});
        EXPECT_TRUE(keys.deciding());
        const double judged = c.second + GAP + 0.01;
        expect_steps(keys.poll(judged), c.want);
        EXPECT_FALSE(keys.deciding());
        // The second press is a tap of its own.
        expect_steps(keys.poll(judged + DELAY - 0.01), {});
        expect_steps(keys.poll(judged + DELAY + 0.01), {{0, 0}});
    }
}

TEST(TerminalKeys, APressRightAfterAReleaseWaitsForTheKeyToBeSeenUp) {
    tools::KeyInput keys(DELAY, GAP);
    keys.arrive(NEXT, 0);
    keys.poll(0);
    expect_steps(keys.poll(DELAY), {{0, 0}});
    keys.arrive(NEXT, DELAY + 0.02);
    expect_steps(keys.poll(DELAY + 0.02), {{0, tools::KeyInput::UP_TIME - 0.02}, {NEXT, 0}});
}

TEST(TerminalKeys, KeysAreHeldTogetherAndReleasedOneByOne) {
    // OK held down by its repeats while NEXT is tapped: NEXT joins and leaves the combination.
    tools::KeyInput keys(DELAY, GAP);
    keys.arrive(OK, 0);
    std::vector<Step> all = keys.poll(0);
    for (int i = 0; i < 30; ++i) {
        const double t = 0.5 + 0.03 * i;
        keys.arrive(OK, t);
        if (i == 4) keys.arrive(NEXT, t);
        for (const Step& s : keys.poll(t)) all.push_back(s);
    }
    expect_steps(all, {{OK, 0}, {OK | NEXT, 0}, {OK, 0}});
}

TEST(TerminalKeys, ARepeatArrivingAfterTheReleaseIsANewPress) {
    // A terminal whose first repeat comes later than the delay: the key comes up in between.
    tools::KeyInput keys(DELAY, GAP);
    keys.arrive(OK, 0);
    keys.poll(0);
    keys.arrive(OK, 0.9);
    expect_steps(keys.poll(0.9), {{0, 0}, {OK, 0}});
    EXPECT_FALSE(keys.deciding());
}
