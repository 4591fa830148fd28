// The device's commands: each text form reads back as the same command, and a command
// written out reads back as itself, so a front end's record of what it applied is a script
// that applies the same.
#include <gtest/gtest.h>

#include <random>

#include "tools/command.hpp"

namespace {

std::string round_trip(const std::string& line) {
    return tools::to_text(tools::parse_command(tools::words_of(line)));
}

TEST(Commands, TextFormsReadBackAsThemselves) {
    const char* lines[] = {
        "crystal hse missing",
        "crystal lse fitted",
        "display missing",
        "display fitted",
        "backup lost",
        "set bkp 10 6522",
        "set rtc 1222272738",
        "power on",
        "power off",
        "reset",
        "tube off",
        "tube every 250ms",
        "tube cpm 300 seed 7",
        "tube cpm 0.01 seed 1",
        "tube cpm 123456.78 seed 2",
        "tube burst 10 every 1s",
        "tube deadtime 90us",
        "tube deadtime 1.125us",
        "battery 4095",
        "press ok+next for 1200ms",
        "hold cancel",
        "release",
        "wait 3s",
        "wait 0.125us",
        "poke dev_state.unit 1",
    };
    for (const char* line : lines) EXPECT_EQ(round_trip(line), line);
}

// Other spellings of the same input come out in the one form.
TEST(Commands, OtherSpellingsComeOutInTheOneForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"tube cpm 20", "tube cpm 20 seed 1"},
        {"press next", "press next for 100ms"},
        {"wait 1500ms", "wait 1500ms"},
        {"wait 1.5s", "wait 1500ms"},
        {"wait 2min", "wait 120s"},
        {"set bkp 3 0x1234", "set bkp 3 4660"},
        {"hold next+ok", "hold ok+next"},
    };
    for (const auto& [line, form] : cases) EXPECT_EQ(round_trip(line), form) << line;
}

TEST(Commands, BadLinesSayWhy) {
    const std::pair<const char*, const char*> cases[] = {
        {"crystal xtal missing", "is not a crystal"},
        {"tube cpm -5", "is not a rate"},
        {"tube burst 0 every 1s", "above 0"},
        {"battery 4096", "is not a converter reading"},
        {"press menu", "is not a key"},
        {"set bkp 11 1", "is not a backup register number"},
        {"wait 3 s", "write it as: wait DURATION"},
        {"dance", "unknown step"},
    };
    for (const auto& [line, why] : cases) {
        try {
            tools::parse_command(tools::words_of(line));
            ADD_FAILURE() << line << " was read";
        } catch (const tools::BadLine& b) {
            EXPECT_NE(b.why.find(why), std::string::npos) << line << ": " << b.why;
        }
    }
}

// Any number of core cycles, written as a duration, reads back as exactly those cycles.
TEST(Commands, DurationsAreExactToTheCycle) {
    std::mt19937_64 rng(1);
    for (int i = 0; i < 20000; ++i) {
        const sim::Cycles c = rng() % (sim::CORE_HZ * 86400ull * 30);
        const std::string text = tools::duration_text(c);
        ASSERT_EQ(tools::duration(text), c) << text;
    }
    EXPECT_EQ(tools::duration_text(sim::seconds(3)), "3s");
    EXPECT_EQ(tools::duration_text(sim::ms(379)), "379ms");
    EXPECT_EQ(tools::duration_text(9), "1.125us");
}

}  // namespace
