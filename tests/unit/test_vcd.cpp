// The pin trace: a Value Change Dump that GTKWave and PulseView read, checked by reading it
// back with a small parser of the IEEE 1364 format.
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/battery.hpp"
#include "board/beeper.hpp"
#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"
#include "sim/trace/vcd.hpp"

namespace {

struct Var {
    std::string name;
    unsigned width;
};

struct Change {
    std::uint64_t ns;
    std::string name;
    std::string value;  // "0", "1", or the bits of a vector
};

struct Dump {
    std::string timescale;
    std::vector<std::string> scopes;
    std::map<std::string, Var> vars;           // by identifier code
    std::map<std::string, std::string> start;  // initial value by name
    std::vector<Change> changes;
    std::uint64_t last_ns = 0;
    std::vector<std::string> errors;
};

// Reads a dump the way a viewer does: declarations up to $enddefinitions, then time stamps
// (which must increase) and value changes of declared identifiers.
Dump parse(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string tok;
    auto until_end = [&](std::vector<std::string>& words) {
        std::string w;
        while (in >> w && w != "$end") words.push_back(w);
    };
    bool defs = true, in_dumpvars = false, have_time = false;
    while (in >> tok) {
        if (defs) {
            std::vector<std::string> w;
            if (tok == "$timescale") {
                until_end(w);
                for (auto& s : w) d.timescale += s;
            } else if (tok == "$scope") {
                until_end(w);
                if (w.size() == 2) d.scopes.push_back(w[1]);
            } else if (tok == "$var") {
                until_end(w);
                if (w.size() < 4 || w[0] != "wire") {
                    d.errors.push_back("bad $var");
                    continue;
                }
                // A bit of a split vector is named with its index: "PA5_adc [3]".
                d.vars[w[2]] = {w.size() > 4 ? w[3] + w[4] : w[3], unsigned(std::stoul(w[1]))};
            } else if (tok == "$enddefinitions") {
                until_end(w);
                defs = false;
            } else if (tok[0] == '$') {
                until_end(w);
            }
            continue;
        }
        if (tok == "$dumpvars") {
            in_dumpvars = true;
            continue;
        }
        if (tok == "$end") {
            in_dumpvars = false;
            continue;
        }
        if (tok[0] == '#') {
            std::uint64_t t = std::stoull(tok.substr(1));
            if (have_time && t <= d.last_ns) d.errors.push_back("time not increasing: " + tok);
            d.last_ns = t;
            have_time = true;
            continue;
        }
        std::string value, code;
        if (tok[0] == 'b') {
            value = tok.substr(1);
            in >> code;
        } else {
            value = tok.substr(0, 1);
            code = tok.substr(1);
        }
        auto v = d.vars.find(code);
        if (v == d.vars.end()) {
            d.errors.push_back("undeclared identifier " + code);
            continue;
        }
        if (value.size() != v->second.width) d.errors.push_back("wrong width for " + code);
        if (!have_time) d.errors.push_back("value before the first time stamp");
        if (in_dumpvars)
            d.start[v->second.name] = value;
        else
            d.changes.push_back({d.last_ns, v->second.name, value});
    }
    if (defs) d.errors.push_back("no $enddefinitions");
    return d;
}

std::vector<Change> of(const Dump& d, const std::string& name) {
    std::vector<Change> r;
    for (const Change& c : d.changes)
        if (c.name == name) r.push_back(c);
    return r;
}

std::uint64_t ns(sim::Cycles c) {
    return c * 125;
}

class Vcd : public BoardTest {
  protected:
    Dump read() {
        vcd.flush();
        return parse(out.str());
    }
    Dump finish() {
        vcd.finish();
        return parse(out.str());
    }

    std::ostringstream out;
    sim::VcdWriter vcd{board, out};
};

}  // namespace

TEST_F(Vcd, HeaderDeclaresEveryPinAndTheConverterValue) {
    Dump d = read();
    EXPECT_TRUE(d.errors.empty()) << d.errors.front();
    EXPECT_EQ(d.timescale, "1ns");
    EXPECT_EQ(d.scopes, std::vector<std::string>{"vemlik"});
    std::map<std::string, unsigned> widths;
    for (auto& [code, var] : d.vars) widths[var.name] = var.width;
    std::map<std::string, unsigned> expected = {
        {"PA0_tube", 1},    {"PA2_led", 1},     {"PA5_eoc", 1},     {"PA6_4kHz", 1},
        {"PA7_piezo", 1},   {"PB5_ok", 1},      {"PB6_next", 1},    {"PB7_cancel", 1},
        {"PB9_lcd_rs", 1},  {"PB10_lcd_rw", 1}, {"PB11_lcd_e", 1},  {"PB12_lcd_d4", 1},
        {"PB13_lcd_d5", 1}, {"PB14_lcd_d6", 1}, {"PB15_lcd_d7", 1},
    };
    for (int b = 0; b < 12; ++b) expected["PA5_adc[" + std::to_string(b) + "]"] = 1;
    EXPECT_EQ(widths, expected);
    // Every signal starts with a value: the tube's output idles high, the pins after reset
    // are floating inputs that read low, nothing has been converted yet.
    EXPECT_EQ(d.start.size(), expected.size());
    EXPECT_EQ(d.start["PA0_tube"], "1");
    EXPECT_EQ(d.start["PB6_next"], "0");
    EXPECT_EQ(d.start["PA5_eoc"], "0");
    EXPECT_EQ(d.start["PA5_adc[11]"], "x");
    EXPECT_EQ(d.start["PA5_adc[0]"], "x");
    EXPECT_TRUE(d.changes.empty());
}

TEST_F(Vcd, TubePulsesAreFallingEdgesOfTenMicroseconds) {
    board.tube.every(sim::ms(1));
    idle(sim::ms(2) + sim::us(100));
    Dump d = read();
    ASSERT_TRUE(d.errors.empty()) << d.errors.front();
    std::vector<Change> pa0 = of(d, "PA0_tube");
    ASSERT_EQ(pa0.size(), 4u);
    EXPECT_EQ(pa0[0].ns, 1'000'000u);
    EXPECT_EQ(pa0[0].value, "0");
    EXPECT_EQ(pa0[1].ns, 1'010'000u);
    EXPECT_EQ(pa0[1].value, "1");
    EXPECT_EQ(pa0[2].ns, 2'000'000u);
    EXPECT_EQ(pa0[3].ns, 2'010'000u);
}

TEST_F(Vcd, KeysAndDisplayBusPinsAreTracedWithTheirTimes) {
    // PB5-PB7 inputs with pull-ups, PB9-PB15 outputs, as the firmware sets them up.
    RCC_APB2ENR.set(RCC_APB2ENR_IOPBEN);
    GPIOB_CRL.write(0x8884'4444);
    GPIOB_CRH.write(0x1111'1114);
    const sim::Cycles before_pullup = board.timeline.now();
    GPIOB_ODR.write(0xE0);
    const sim::Cycles after_pullup = board.timeline.now();
    idle(sim::ms(1));
    board.keys.hold(sim::Keys::NEXT);
    const sim::Cycles t_press = board.timeline.now();
    idle(sim::ms(1));
    const sim::Cycles before_bus = board.timeline.now();
    // RS high and D7..D4 = 1010, then E high: the display's set-up times come first.
    GPIOB_BSRR.write(1u << 9 | 0xAu << 12);
    GPIOB_BSRR.write(1u << 11);
    const sim::Cycles after_bus = board.timeline.now();
    idle(sim::ms(1));
    board.keys.release();
    const sim::Cycles t_release = board.timeline.now();

    Dump d = read();
    ASSERT_TRUE(d.errors.empty()) << d.errors.front();
    for (const char* key : {"PB5_ok", "PB7_cancel"}) {
        ASSERT_EQ(of(d, key).size(), 1u) << key;
        EXPECT_EQ(of(d, key)[0].value, "1") << key;  // pulled up, never pressed
    }
    std::vector<Change> next = of(d, "PB6_next");
    ASSERT_EQ(next.size(), 3u);
    EXPECT_EQ(next[0].value, "1");
    EXPECT_GE(next[0].ns, ns(before_pullup));
    EXPECT_LE(next[0].ns, ns(after_pullup));
    EXPECT_EQ(next[1].ns, ns(t_press));
    EXPECT_EQ(next[1].value, "0");
    EXPECT_EQ(next[2].ns, ns(t_release));
    EXPECT_EQ(next[2].value, "1");

    std::map<std::string, std::string> bus;
    for (const Change& c : d.changes)
        if (c.ns >= ns(before_bus) && c.ns <= ns(after_bus)) bus[c.name] = c.value;
    const std::map<std::string, std::string> expected = {
        {"PB9_lcd_rs", "1"}, {"PB11_lcd_e", "1"}, {"PB13_lcd_d5", "1"}, {"PB15_lcd_d7", "1"}};
    EXPECT_EQ(bus, expected);
}

TEST_F(Vcd, ConverterValueAppearsAtTheEndOfEachConversion) {
    clock_init();
    adc_init();
    const std::uint16_t cases[] = {1234, 1234, 4095, 0};  // 1234 = 0b0100'1101'0010
    std::vector<std::pair<sim::Cycles, sim::Cycles>> starts;
    for (std::uint16_t counts : cases) {
        board.battery.set_counts(counts);
        sim::Cycles before = board.timeline.now();
        adc_start();
        starts.push_back({before, board.timeline.now()});
        idle(sim::us(300));
        EXPECT_EQ(adc_result(), counts);
    }
    Dump d = read();
    ASSERT_TRUE(d.errors.empty()) << d.errors.front();

    // Each conversion ends 239.5 + 12.5 cycles of the 1 MHz converter clock after its start;
    // the strobe rises then and falls 10 us later.
    std::vector<Change> eoc = of(d, "PA5_eoc");
    ASSERT_EQ(eoc.size(), 2 * std::size(cases));
    for (unsigned i = 0; i < std::size(cases); ++i) {
        const Change& rise = eoc[2 * i];
        EXPECT_EQ(rise.value, "1");
        EXPECT_GE(rise.ns, ns(starts[i].first + sim::us(252)));
        EXPECT_LE(rise.ns, ns(starts[i].second + sim::us(252)));
        EXPECT_EQ(eoc[2 * i + 1].value, "0");
        EXPECT_EQ(eoc[2 * i + 1].ns, rise.ns + 10'000);
    }
    // The value's bits, as they stand at each strobe.
    std::map<std::string, std::string> bits = d.start;
    std::size_t next = 0;
    for (unsigned i = 0; i < std::size(cases); ++i) {
        while (next < d.changes.size() && d.changes[next].ns <= eoc[2 * i].ns) {
            bits[d.changes[next].name] = d.changes[next].value;
            ++next;
        }
        std::string value;
        for (int b = 11; b >= 0; --b) value += bits["PA5_adc[" + std::to_string(b) + "]"];
        EXPECT_EQ(value, i < 2    ? "010011010010"
                         : i == 2 ? "111111111111"
                                  : "000000000000")
            << "conversion " << i;
    }
}

TEST_F(Vcd, FinishStampsThePresentTimeAndEndsTheDump) {
    board.tube.every(sim::ms(1));
    idle(sim::ms(3) + sim::us(500));
    const sim::Cycles end = board.timeline.now();
    Dump d = finish();
    ASSERT_TRUE(d.errors.empty()) << d.errors.front();
    EXPECT_EQ(d.last_ns, ns(end));
    const std::size_t length = out.str().size();
    idle(sim::ms(3));
    vcd.flush();
    EXPECT_EQ(out.str().size(), length);
    EXPECT_EQ(vcd.changes(), 6u);
}

TEST(VcdLifetime, ABoardOutlivingItsWriterRunsOnUntouched) {
    sim::Board board;
    std::ostringstream out;
    { sim::VcdWriter vcd(board, out); }
    const std::size_t length = out.str().size();
    board.tube.every(sim::us(100));
    board.timeline.advance(sim::ms(1));
    EXPECT_EQ(out.str().size(), length);
    EXPECT_EQ(board.tube.pulses(), 10u);
}

TEST_F(Vcd, TimerOutputsAreTracedEdgeByEdge) {
    // TIM3 with compare 100 on both channels and a period of 200 counts. The prescaler of 9
    // is buffered until the first update: the first period after the start runs at 8 MHz
    // (25 us), the later ones at 800 kHz (250 us), high for the first half.
    beeper_init();
    const sim::Cycles t_started = board.timeline.now();
    // Other changes between the timer's counts, which the trace has to fit in.
    board.tube.every(sim::us(37.375));
    TIM3_CCR2.write(100);  // preloaded: in force from the next update
    beeper_set(1);
    const sim::Cycles t_tone = board.timeline.now();
    idle(sim::ms(2));
    TIM3_CCR2.write(0);  // silent from the next update on
    const sim::Cycles t_silent = board.timeline.now();
    idle(sim::ms(1));

    Dump d = read();
    ASSERT_TRUE(d.errors.empty()) << d.errors.front();
    std::vector<Change> pa6 = of(d, "PA6_4kHz");
    ASSERT_GE(pa6.size(), 20u);
    // PA6 goes high when it is handed to channel 1 (counter at 0, below the compare value).
    EXPECT_EQ(pa6[0].value, "1");
    EXPECT_LE(pa6[0].ns, ns(t_started));
    // The first, fast period: 100 counts at 8 MHz after the start at the end of beeper_init.
    EXPECT_EQ(pa6[1].value, "0");
    EXPECT_GT(pa6[1].ns, ns(t_started) + 12'500 - ns(sim::us(5)));
    EXPECT_LE(pa6[1].ns, ns(t_started) + 12'500);
    EXPECT_EQ(pa6[2].value, "1");
    EXPECT_EQ(pa6[2].ns - pa6[1].ns, 12'500u);
    // From the first update on: 125 us high, 125 us low.
    const std::uint64_t first_update = pa6[2].ns;
    for (std::size_t i = 3; i < pa6.size(); ++i) {
        EXPECT_EQ(pa6[i].ns - pa6[i - 1].ns, 125'000u) << i;
        EXPECT_EQ(pa6[i].value, i % 2 ? "0" : "1") << i;
    }
    auto update_after = [&](sim::Cycles t) {
        std::uint64_t u = first_update;
        while (u <= ns(t)) u += 250'000;
        return u;
    };

    // PA7 follows channel 2 from the update after its compare value was written, edge for
    // edge with PA6, until the update after it was cleared.
    std::vector<Change> pa7 = of(d, "PA7_piezo");
    ASSERT_GE(pa7.size(), 2u);
    EXPECT_EQ(pa7.front().ns, update_after(t_tone));
    EXPECT_EQ(pa7.front().value, "1");
    EXPECT_EQ(pa7.back().ns, update_after(t_silent) - 125'000);
    EXPECT_EQ(pa7.back().value, "0");
    EXPECT_EQ(pa7.size(), (update_after(t_silent) - update_after(t_tone)) / 125'000);
    std::size_t k = 0;
    for (const Change& c : pa7) {
        while (k < pa6.size() && pa6[k].ns < c.ns) ++k;
        ASSERT_LT(k, pa6.size());
        EXPECT_EQ(pa6[k].ns, c.ns);
        EXPECT_EQ(pa6[k].value, c.value);
    }
}
