#include "tools/scenario.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "bench/values.hpp"

namespace tools {

namespace {

using nlohmann::json;
using sim::Cycles;

struct BadLine {
    std::string why;
};

// ---- words ----------------------------------------------------------------------------

// Splits a line into words; a double-quoted text is one word (with its quotes); `#` outside
// quotes starts a comment.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == '#') break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        std::string w;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            if (line[i] == '#') break;
            if (line[i] == '"') {
                std::size_t start = i++;
                while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
                if (i >= line.size()) throw BadLine{"a text in double quotes is not closed"};
                ++i;
                w += line.substr(start, i - start);
            } else {
                w += line[i++];
            }
        }
        words.push_back(w);
    }
    return words;
}

// A message fit for a terminal: bytes that are not printable ASCII written as \xNN, and
// at most about 160 characters (a script's bad line may be megabytes long).
std::string printable(const std::string& text) {
    constexpr std::size_t LIMIT = 160;
    std::string out;
    for (unsigned char c : text) {
        if (out.size() >= LIMIT) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& w, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) s += (i > from ? " " : "") + w[i];
    return s;
}

Cycles duration(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
        ++digits;
    std::string number = text.substr(0, digits), unit = text.substr(digits);
    static const std::map<std::string, double> units = {
        {"us", 1e-6}, {"ms", 1e-3}, {"s", 1.0}, {"min", 60.0}, {"h", 3600.0}, {"d", 86400.0}};
    auto u = units.find(unit);
    char* end = nullptr;
    double v = number.empty() ? 0 : std::strtod(number.c_str(), &end);
    if (number.empty() || *end || u == units.end())
        throw BadLine{"\"" + text + "\" is not a duration (a number and us, ms, s, min, h or d)"};
    double cycles = v * u->second * double(sim::CORE_HZ);
    // Ten years of simulated time is more than any scenario needs, and far from overflow.
    if (cycles > 10.0 * 365.25 * 86400.0 * double(sim::CORE_HZ))
        throw BadLine{"\"" + text + "\" is longer than ten years"};
    return static_cast<Cycles>(std::llround(cycles));
}

std::uint64_t integer(const std::string& text, std::uint64_t max, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    // Decimal, or hexadecimal with 0x: a leading zero does not make it octal.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (text.empty() || *end || errno || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        v > max)
        throw BadLine{"\"" + text + "\" is not " + what};
    return v;
}

double number(const std::string& text, const std::string& what) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !std::isfinite(v) || v < 0)
        throw BadLine{"\"" + text + "\" is not " + what};
    return v;
}

unsigned keys(const std::string& text) {
    unsigned mask = 0;
    std::stringstream ss(text);
    if (text.empty() || text.front() == '+' || text.back() == '+')
        throw BadLine{"\"" + text + "\" is not a key (ok, next, cancel, joined with +)"};
    for (std::string k; std::getline(ss, k, '+');) {
        const unsigned bit = key_bit(k);
        if (bit == 0) throw BadLine{"\"" + k + "\" is not a key (ok, next, cancel, joined with +)"};
        mask |= bit;
    }
    return mask;
}

// ---- expectations -----------------------------------------------------------------------

enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Near };

struct Comparison {
    Op op = Op::Eq;
    std::string op_text;
    double tolerance = 0;
};

// The operator in front of a value, if any; leaves the value's words (and, for ~, takes
// the tolerance off the end).
Comparison comparison(std::vector<std::string>& rest) {
    static const std::map<std::string, Op> ops = {{"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt},
                                                  {"<=", Op::Le}, {">", Op::Gt},  {">=", Op::Ge},
                                                  {"~", Op::Near}};
    Comparison c;
    if (!rest.empty()) {
        auto it = ops.find(rest.front());
        if (it != ops.end()) {
            c.op = it->second;
            c.op_text = it->first;
            rest.erase(rest.begin());
        }
    }
    if (c.op == Op::Near) {
        if (rest.size() < 2) throw BadLine{"~ needs a value and a tolerance: ~ 100 2"};
        c.tolerance = number(rest.back(), "a tolerance");
        rest.pop_back();
    }
    if (rest.empty()) throw BadLine{"the expected value is missing"};
    return c;
}

std::string describe(const Comparison& c, const std::string& expected) {
    switch (c.op) {
        case Op::Eq:
            return expected;
        case Op::Near: {
            std::ostringstream s;
            s << expected << " +/- " << c.tolerance;
            return s.str();
        }
        default:
            return c.op_text + " " + expected;
    }
}

bool holds(const Comparison& c, double actual, double expected) {
    switch (c.op) {
        case Op::Eq:
            return actual == expected;
        case Op::Ne:
            return actual != expected;
        case Op::Lt:
            return actual < expected;
        case Op::Le:
            return actual <= expected;
        case Op::Gt:
            return actual > expected;
        case Op::Ge:
            return actual >= expected;
        case Op::Near:
            return std::fabs(actual - expected) <= c.tolerance;
    }
    return false;
}

// The fields of `show`, with the kind of value each holds.
const std::map<std::string, json::value_t>& show_fields() {
    static const std::map<std::string, json::value_t> f = {
        {"t_ms", json::value_t::number_float},
        {"row1", json::value_t::string},
        {"row2", json::value_t::string},
        {"mem1", json::value_t::string},
        {"mem2", json::value_t::string},
        {"cursor", json::value_t::string},
        {"cursor_col", json::value_t::number_unsigned},
        {"cursor_row", json::value_t::number_unsigned},
        {"led", json::value_t::boolean},
        {"tone", json::value_t::boolean},
        {"clicks", json::value_t::number_unsigned},
        {"watchdog_resets", json::value_t::number_unsigned},
        {"rtc", json::value_t::number_unsigned},
        {"bkp", json::value_t::array},
        {"faults", json::value_t::number_unsigned}};
    return f;
}

bool numeric(json::value_t t) {
    return t == json::value_t::number_float || t == json::value_t::number_unsigned ||
           t == json::value_t::number_integer;
}

}  // namespace

// ---- the runner ---------------------------------------------------------------------------

using Words = std::vector<std::string>;

class Runner {
  public:
    Runner(bench::Engine& engine, std::ostream& out, std::ostream& err)
        : engine_(engine),
          board_(engine.board()),
          out_(&out),
          err_(err),
          start_(engine.now()),
          pending_(board_.settings) {}

    using Action = std::function<void()>;
    using Step = Scenario::Step;

    Action parse(const Words& w);
    int run(const std::vector<Step>& steps);
    // Runs one action now; false with the reason when it could not be carried out.
    bool run_one(const Action& a, std::string& error);
    void set_line(int line) { line_ = line; }
    int line() const { return line_; }
    int failures() const { return failures_; }
    void set_out(std::ostream& out) { out_ = &out; }

    // The steps, one parser each (the table of them is STEPS).
    Action step_crystal(const Words& w, const char* form);
    Action step_display(const Words& w, const char* form);
    Action step_backup(const Words& w, const char* form);
    Action step_set(const Words& w, const char* form);
    Action step_power(const Words& w, const char* form);
    Action step_reset(const Words& w, const char* form);
    Action step_tube(const Words& w, const char* form);
    Action step_battery(const Words& w, const char* form);
    Action step_press(const Words& w, const char* form);
    Action step_hold(const Words& w, const char* form);
    Action step_release(const Words& w, const char* form);
    Action step_wait(const Words& w, const char* form);
    Action step_show(const Words& w, const char* form);
    Action step_profile(const Words& w, const char* form);
    Action step_peek(const Words& w, const char* form);
    Action step_poke(const Words& w, const char* form);
    Action step_call(const Words& w, const char* form);
    Action step_expect(const Words& w, const char* form);
    Action step_gdb(const Words& w, const char* form);

    std::function<bool()> debugger;  // what the gdb step runs
    bool stopped = false;            // the debugger ended the run

  private:
    struct Failure {
        std::string why;
    };  // a step that cannot be carried out

    Action parse_expect(const Words& w);
    Action parse_expect_peek(const Words& w);
    Action parse_expect_profile(const Words& w);
    void check(const std::string& field, const json& actual, const Comparison& c,
               const json& expected);
    json show() const;
    void report_faults();
    std::size_t fault_count() const { return board_.faults().size() + engine_.faults().size(); }
    void fail(const std::string& field, const std::string& actual, const std::string& expected) {
        *out_ << "expect failed: ";
        if (line_ > 0) *out_ << "line " << line_ << ": ";  // not a monitor command's
        *out_ << field << " is " << actual << ", expected " << expected << "\n";
        ++failures_;
    }
    bool peek_value(const bench::Variable& v, std::int64_t& out) const;

    bench::Engine& engine_;
    sim::Board& board_;
    std::ostream* out_;
    std::ostream& err_;
    Cycles start_ = 0;
    sim::BoardSettings pending_;  // crystals, taken over at the next power-on
    int line_ = 0;
    int failures_ = 0;
    std::size_t board_faults_seen_ = 0, core_faults_seen_ = 0, faults_expected_ = 0;
    std::optional<std::int64_t> last_;  // the value the latest peek read
    bool peeked_at_parse_ = false;      // a peek came before, for `last` in expectations
};

// ---- the steps --------------------------------------------------------------------------

// One entry a step: its name, how it is written (for the error a wrong form gets), and the
// parser that turns its words into the action it runs.
namespace {

struct StepKind {
    const char* name;
    const char* form;
    Runner::Action (Runner::*parse)(const Words& w, const char* form);
};

void want(const Words& w, std::size_t n, const char* form) {
    if (w.size() != n) throw BadLine{std::string("write it as: ") + form};
}

}  // namespace

Runner::Action Runner::step_crystal(const Words& w, const char* form) {
    want(w, 3, form);
    if (w[2] != "missing" && w[2] != "fitted") throw BadLine{"missing or fitted?"};
    bool fitted = w[2] == "fitted";
    if (w[1] == "hse") return [this, fitted] { pending_.hse_fitted = fitted; };
    if (w[1] == "lse") return [this, fitted] { pending_.lse_fitted = fitted; };
    throw BadLine{"\"" + w[1] + "\" is not a crystal (hse, lse)"};
}

Runner::Action Runner::step_display(const Words& w, const char* form) {
    want(w, 2, form);
    if (w[1] != "missing" && w[1] != "fitted") throw BadLine{"missing or fitted?"};
    bool fitted = w[1] == "fitted";
    return [this, fitted] {
        board_.settings.display_fitted = pending_.display_fitted = fitted;
        board_.lcd.set_fitted(fitted);
    };
}

Runner::Action Runner::step_backup(const Words& w, const char* form) {
    want(w, 2, form);
    if (w[1] != "lost") throw BadLine{std::string("write it as: ") + form};
    return [this] { board_.backup.lose_backup(); };
}

Runner::Action Runner::step_set(const Words& w, const char* form) {
    if (w.size() == 4 && w[1] == "bkp") {
        unsigned n = unsigned(integer(w[2], 10, "a backup register number (1..10)"));
        if (n == 0) throw BadLine{"backup registers are numbered 1..10"};
        auto v = std::uint16_t(integer(w[3], 0xFFFF, "a 16-bit value"));
        return [this, n, v] { board_.backup.set_bkp(n, v); };
    }
    if (w.size() == 3 && w[1] == "rtc") {
        auto v = std::uint32_t(integer(w[2], 0xFFFF'FFFF, "a count of seconds"));
        return [this, v] { board_.backup.set_rtc_counter(v); };
    }
    throw BadLine{std::string("write it as: ") + form};
}

Runner::Action Runner::step_power(const Words& w, const char* form) {
    want(w, 2, form);
    if (w[1] == "on")
        return [this] {
            if (engine_.powered()) return;
            board_.settings.hse_fitted = pending_.hse_fitted;
            board_.settings.lse_fitted = pending_.lse_fitted;
            board_.piezo.clear_clicks();
            engine_.power_on();
        };
    if (w[1] == "off") return [this] { engine_.power_off(); };
    throw BadLine{"power on or power off?"};
}

Runner::Action Runner::step_reset(const Words& w, const char* form) {
    want(w, 1, form);
    return [this] { engine_.reset(); };
}

Runner::Action Runner::step_tube(const Words& w, const char* form) {
    if (w.size() == 2 && w[1] == "off") return [this] { board_.tube.off(); };
    if (w.size() == 3 && w[1] == "every") {
        Cycles d = duration(w[2]);
        if (d == 0) throw BadLine{"the period must be longer than 0"};
        return [this, d] { board_.tube.every(d); };
    }
    if ((w.size() == 3 || w.size() == 5) && w[1] == "cpm") {
        double rate = number(w[2], "a rate in counts a minute");
        std::uint64_t seed = 1;
        if (w.size() == 5) {
            if (w[3] != "seed") throw BadLine{"write it as: tube cpm N [seed S]"};
            seed = integer(w[4], std::numeric_limits<std::uint64_t>::max(), "a seed");
        }
        return [this, rate, seed] { board_.tube.cpm(rate, seed); };
    }
    if (w.size() == 5 && w[1] == "burst" && w[3] == "every") {
        std::uint64_t n = integer(w[2], std::numeric_limits<std::uint32_t>::max(), "a count");
        Cycles d = duration(w[4]);
        if (n == 0 || d == 0) throw BadLine{"a burst needs a count and a period above 0"};
        return [this, n, d] { board_.tube.burst(n, d); };
    }
    if (w.size() == 3 && w[1] == "deadtime") {
        Cycles d = duration(w[2]);
        return [this, d] { board_.tube.deadtime(d); };
    }
    throw BadLine{std::string("write it as: ") + form};
}

Runner::Action Runner::step_battery(const Words& w, const char* form) {
    want(w, 2, form);
    auto n = std::uint16_t(integer(w[1], 4095, "a converter reading (0..4095)"));
    return [this, n] { board_.battery.set_counts(n); };
}

Runner::Action Runner::step_press(const Words& w, const char* form) {
    if (w.size() != 2 && !(w.size() == 4 && w[2] == "for"))
        throw BadLine{std::string("write it as: ") + form};
    unsigned mask = keys(w[1]);
    Cycles d = w.size() == 4 ? duration(w[3]) : sim::ms(100);
    return [this, mask, d] {
        board_.keys.hold(mask);
        engine_.run_for(d);
        board_.keys.release();
        engine_.run_for(sim::ms(100));
    };
}

Runner::Action Runner::step_hold(const Words& w, const char* form) {
    want(w, 2, form);
    unsigned mask = keys(w[1]);
    return [this, mask] { board_.keys.hold(mask); };
}

Runner::Action Runner::step_release(const Words& w, const char* form) {
    want(w, 1, form);
    return [this] { board_.keys.release(); };
}

Runner::Action Runner::step_wait(const Words& w, const char* form) {
    want(w, 2, form);
    Cycles d = duration(w[1]);
    return [this, d] { engine_.run_for(d); };
}

Runner::Action Runner::step_show(const Words& w, const char* form) {
    want(w, 1, form);
    return [this] { *out_ << show().dump() << "\n"; };
}

Runner::Action Runner::step_profile(const Words& w, const char* form) {
    want(w, 1, form);
    return [this] { *out_ << bench::to_json(engine_.profile()).dump() << "\n"; };
}

Runner::Action Runner::step_peek(const Words& w, const char* form) {
    want(w, 2, form);
    try {
        engine_.image().resolve(w[1]);
    } catch (const bench::Error& e) {
        throw BadLine{e.what()};
    }
    peeked_at_parse_ = true;
    std::string name = w[1];
    return [this, name] {
        json j = engine_.peek(name);
        std::int64_t v;
        if (peek_value(engine_.image().resolve(name), v)) last_ = v;
        *out_ << j.dump() << "\n";
    };
}

Runner::Action Runner::step_poke(const Words& w, const char* form) {
    want(w, 3, form);
    try {
        bench::Variable v = engine_.image().resolve(w[1]);
        bench::encode_value(engine_.image(), v, w[2]);
        if (v.address < bench::SRAM_BASE || v.address >= bench::SRAM_BASE + bench::SRAM_SIZE)
            throw bench::Error(w[1] + " is in flash: it cannot be written");
    } catch (const bench::Error& e) {
        throw BadLine{e.what()};
    }
    std::string name = w[1], value = w[2];
    return [this, name, value] { engine_.poke(name, value); };
}

Runner::Action Runner::step_call(const Words& w, const char* form) {
    if (w.size() < 2 || w.size() > 6) throw BadLine{std::string("write it as: ") + form};
    const bench::Symbol* f = nullptr;
    try {
        f = &engine_.image().symbol(w[1], true);
    } catch (const bench::Error& e) {
        throw BadLine{e.what()};
    }
    std::vector<std::uint32_t> args;
    for (std::size_t i = 2; i < w.size(); ++i) {
        const bench::Symbol* sym = engine_.image().find_symbol(w[i], true);
        if (!sym) sym = engine_.image().find_symbol(w[i], false);
        if (sym)
            args.push_back(sym->value());
        else if (!w[i].empty() && w[i][0] == '-')
            args.push_back(
                std::uint32_t(-std::int64_t(integer(w[i].substr(1), 0x8000'0000u, "an argument"))));
        else
            args.push_back(std::uint32_t(
                integer(w[i], 0xFFFF'FFFF, "an argument (a 32-bit number or a name)")));
    }
    std::string name = w[1];
    std::uint32_t address = f->value();
    return [this, name, address, args] {
        if (!engine_.run_until_idle(sim::seconds(10)))
            throw Failure{"call " + name +
                          ": the core did not come to rest in the main loop within 10 s"};
        bench::CallResult r;
        try {
            r = engine_.call(address, args);
        } catch (const bench::Error& e) {
            throw Failure{"call " + name + ": " + e.what()};
        }
        json j = {{"call", name},
                  {"value", r.value},
                  {"instructions", r.instructions},
                  {"cycles", r.cycles}};
        *out_ << j.dump() << "\n";
    };
}

Runner::Action Runner::step_expect(const Words& w, const char*) {
    if (w.size() >= 2 && w[1] == "peek") return parse_expect_peek(w);
    if (w.size() >= 2 && w[1] == "profile") return parse_expect_profile(w);
    return parse_expect(w);
}

Runner::Action Runner::step_gdb(const Words& w, const char* form) {
    want(w, 1, form);
    return [this] {
        if (!debugger) throw Failure{"gdb: no debugger port was given (--gdb PORT)"};
        if (!debugger()) stopped = true;
    };
}

static constexpr StepKind STEPS[] = {
    {"crystal", "crystal hse|lse missing|fitted", &Runner::step_crystal},
    {"display", "display missing|fitted", &Runner::step_display},
    {"backup", "backup lost", &Runner::step_backup},
    {"set", "set bkp N VALUE, or set rtc SECONDS", &Runner::step_set},
    {"power", "power on|off", &Runner::step_power},
    {"reset", "reset", &Runner::step_reset},
    {"tube",
     "tube off, tube every D, tube cpm N [seed S], tube burst N every D, or tube deadtime D",
     &Runner::step_tube},
    {"battery", "battery COUNTS", &Runner::step_battery},
    {"press", "press KEYS [for DURATION]", &Runner::step_press},
    {"hold", "hold KEYS", &Runner::step_hold},
    {"release", "release", &Runner::step_release},
    {"wait", "wait DURATION", &Runner::step_wait},
    {"show", "show", &Runner::step_show},
    {"profile", "profile", &Runner::step_profile},
    {"peek", "peek NAME", &Runner::step_peek},
    {"poke", "poke NAME VALUE", &Runner::step_poke},
    {"call", "call FUNCTION [ARG ...] (up to 4)", &Runner::step_call},
    {"expect", "expect FIELD VALUE", &Runner::step_expect},
    {"gdb", "gdb", &Runner::step_gdb},
};

Runner::Action Runner::parse(const Words& w) {
    for (const StepKind& k : STEPS)
        if (w[0] == k.name) return (this->*k.parse)(w, k.form);
    throw BadLine{"unknown step \"" + w[0] + "\""};
}

// The value an expectation compares with, written as JSON (text in double quotes).
static json value_of(const std::string& text) {
    // Numbers may be written in hex here as everywhere else in a script.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return integer(text, 0xFFFF'FFFF'FFFF'FFFFull, "a number");
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        throw BadLine{text + " is not a value (write text in double quotes)"};
    }
}

Runner::Action Runner::parse_expect(const std::vector<std::string>& w) {
    if (w.size() < 3) throw BadLine{"write it as: expect FIELD VALUE"};
    std::string field = w[1];
    auto f = show_fields().find(field);
    if (f == show_fields().end()) throw BadLine{"\"" + field + "\" is not a field of show"};
    std::vector<std::string> rest(w.begin() + 2, w.end());
    Comparison c = comparison(rest);
    std::string text = join(rest, 0, rest.size());
    json expected = value_of(text);
    bool num = numeric(f->second);
    if (num ? !expected.is_number() : expected.type() != f->second)
        throw BadLine{field + " holds " + (num ? std::string("a number") : json(f->second).dump()) +
                      ", not " + text};
    if (!num && c.op != Op::Eq && c.op != Op::Ne) throw BadLine{"only == and != compare " + field};
    if (field == "cursor" && expected != "off" && expected != "on" && expected != "blink")
        throw BadLine{"the cursor is \"off\", \"on\" or \"blink\""};
    return [this, field, c, expected] {
        json actual = show()[field];
        int failed = failures_;
        check(field, actual, c, expected);
        if (field == "faults" && failed == failures_) faults_expected_ = actual.get<std::size_t>();
    };
}

void Runner::check(const std::string& field, const json& actual, const Comparison& c,
                   const json& expected) {
    bool ok;
    if (actual.is_number() && expected.is_number())
        ok = holds(c, actual.get<double>(), expected.get<double>());
    else if (c.op == Op::Eq || c.op == Op::Ne)
        ok = (c.op == Op::Ne) != (actual == expected);
    else
        ok = false;
    if (!ok) fail(field, actual.dump(), describe(c, expected.dump()));
}

Runner::Action Runner::parse_expect_profile(const std::vector<std::string>& w) {
    if (w.size() < 4) throw BadLine{"write it as: expect profile FIGURE VALUE"};
    std::string path = w[2];
    json sample = bench::to_json(bench::Profile{});
    std::string top = path.substr(0, path.find('.'));
    if (!sample.contains(top)) throw BadLine{"\"" + top + "\" is not a figure of profile"};
    std::vector<std::string> rest(w.begin() + 3, w.end());
    Comparison c = comparison(rest);
    std::string text = join(rest, 0, rest.size());
    json expected = value_of(text);
    if (!expected.is_number() && c.op != Op::Eq && c.op != Op::Ne)
        throw BadLine{"only == and != compare " + text};
    return [this, path, c, expected] {
        json node = bench::to_json(engine_.profile());
        std::stringstream ss(path);
        for (std::string part; std::getline(ss, part, '.');) {
            if (!node.is_object() || !node.contains(part)) {
                fail(path, "absent from the profile", describe(c, expected.dump()));
                return;
            }
            node = json(node[part]);
        }
        check(path, node, c, expected);
    };
}

bool Runner::peek_value(const bench::Variable& v, std::int64_t& out) const {
    std::vector<std::uint8_t> bytes(v.size);
    if (!engine_.read_memory(v.address, bytes.data(), v.size)) return false;
    return bench::integer_value(v, bytes.data(), out);
}

Runner::Action Runner::parse_expect_peek(const std::vector<std::string>& w) {
    if (w.size() < 4) throw BadLine{"write it as: expect peek NAME VALUE"};
    std::string name = w[2];
    bench::Variable v;
    try {
        v = engine_.image().resolve(name);
    } catch (const bench::Error& e) {
        throw BadLine{e.what()};
    }
    std::vector<std::string> rest(w.begin() + 3, w.end());
    Comparison c = comparison(rest);
    if (rest.size() != 1)
        throw BadLine{"one value is expected, not \"" + join(rest, 0, rest.size()) + "\""};
    std::string text = rest[0];

    if (v.size > 8) {  // a record or an array: its bytes, in hex
        if (c.op != Op::Eq && c.op != Op::Ne) throw BadLine{"only == and != compare " + name};
        if (text.size() < 2 || text.front() != '"' || text.back() != '"')
            throw BadLine{name + " is " + std::to_string(v.size) +
                          " bytes: expect its hex digits in double quotes"};
        std::string hex = text.substr(1, text.size() - 2);
        return [this, name, v, c, hex] {
            std::vector<std::uint8_t> bytes(v.size);
            engine_.read_memory(v.address, bytes.data(), v.size);
            std::string actual = bench::hex_bytes(bytes.data(), v.size);
            if ((c.op == Op::Ne) == (actual == hex))
                fail(name, "\"" + actual + "\"", describe(c, "\"" + hex + "\""));
        };
    }
    if (v.kind == bench::Variable::Kind::Float) {
        double expected = 0;
        char* end = nullptr;
        expected = std::strtod(text.c_str(), &end);
        if (text.empty() || *end) throw BadLine{"\"" + text + "\" is not a number"};
        return [this, name, v, c, expected] {
            double actual = engine_.peek(name)["value"].get<double>();
            if (!holds(c, actual, expected)) {
                std::ostringstream a, e;
                a << actual;
                e << expected;
                fail(name, a.str(), describe(c, e.str()));
            }
        };
    }

    // A value relative to the one the previous peek read: last, last+N, last-N.
    bool relative = text.rfind("last", 0) == 0;
    std::int64_t offset = 0, expected = 0;
    if (relative) {
        if (!peeked_at_parse_) throw BadLine{"\"last\" needs an earlier peek or expect peek"};
        std::string tail = text.substr(4);
        if (!tail.empty()) {
            if (tail[0] != '+' && tail[0] != '-') throw BadLine{"write last+N or last-N"};
            offset = std::int64_t(integer(tail.substr(1), std::uint64_t(1) << 62, "a number"));
            if (tail[0] == '-') offset = -offset;
        }
    } else {
        try {
            std::vector<std::uint8_t> bytes = bench::encode_value(engine_.image(), v, text);
            bench::integer_value(v, bytes.data(), expected);
        } catch (const bench::Error& e) {
            throw BadLine{e.what()};
        }
    }
    peeked_at_parse_ = true;
    return [this, name, v, c, relative, offset, expected] {
        std::int64_t actual = 0;
        peek_value(v, actual);
        if (relative && !last_) {
            fail(name, std::to_string(actual), "last: the earlier peek read no number");
            return;
        }
        std::int64_t want = relative ? *last_ + offset : expected;
        // An unsigned variable counts modulo its width: compare the same way.
        bool wraps = v.kind != bench::Variable::Kind::Signed && v.size < 8;
        double a = double(actual), e = double(want);
        if (wraps) {
            std::uint64_t mask = (std::uint64_t(1) << (8 * v.size)) - 1;
            want = std::int64_t(std::uint64_t(want) & mask);
            e = double(want);
            if (c.op == Op::Near) {  // the difference, as the firmware's arithmetic sees it
                std::uint64_t d = (std::uint64_t(actual) - std::uint64_t(want)) & mask;
                std::uint64_t half = (mask >> 1) + 1;
                a = d >= half ? -double(mask - d + 1) : double(d);
                e = 0;
            }
        }
        last_ = actual;
        if (!holds(c, a, e)) fail(name, std::to_string(actual), describe(c, std::to_string(want)));
    };
}

json Runner::show() const {
    json j;
    double t = double(engine_.now() - start_) / 8000.0;
    double ms = std::round(t * 1000.0) / 1000.0;
    if (ms == std::floor(ms))
        j["t_ms"] = static_cast<std::uint64_t>(ms);
    else
        j["t_ms"] = ms;
    j["row1"] = board_.lcd.row(0);
    j["row2"] = board_.lcd.row(1);
    j["mem1"] = board_.lcd.memory(0);
    j["mem2"] = board_.lcd.memory(1);
    switch (board_.lcd.cursor()) {
        case sim::CursorMode::Off:
            j["cursor"] = "off";
            break;
        case sim::CursorMode::On:
            j["cursor"] = "on";
            break;
        case sim::CursorMode::Blink:
            j["cursor"] = "blink";
            break;
    }
    j["cursor_col"] = board_.lcd.cursor_col();
    j["cursor_row"] = board_.lcd.cursor_row();
    j["led"] = board_.led.lit();
    j["tone"] = board_.piezo.tone();
    j["clicks"] = board_.piezo.clicks();
    j["watchdog_resets"] = board_.resets(sim::ResetCause::Watchdog);
    j["rtc"] = board_.backup.rtc_counter();
    json bkp = json::array();
    for (unsigned n = 1; n <= 10; ++n) bkp.push_back(board_.backup.bkp(n));
    j["bkp"] = bkp;
    j["faults"] = fault_count();
    return j;
}

void Runner::report_faults() {
    auto at = [&](Cycles c) {
        std::ostringstream s;
        s << double(c - start_) / 8000.0;
        return s.str();
    };
    const auto& bf = board_.faults();
    for (; board_faults_seen_ < bf.size(); ++board_faults_seen_)
        err_ << "fault: line " << line_ << ": " << bf[board_faults_seen_] << "\n";
    const auto& cf = engine_.faults();
    for (; core_faults_seen_ < cf.size(); ++core_faults_seen_)
        err_ << "fault: line " << line_ << ": t_ms " << at(cf[core_faults_seen_].at) << ": "
             << cf[core_faults_seen_].what << "\n";
}

int Runner::run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        line_ = step.line;
        try {
            step.run();
        } catch (const Failure& f) {
            report_faults();
            err_ << "error: line " << line_ << ": " << printable(f.why) << "\n";
            return SCENARIO_FAILED;
        } catch (const bench::Error& e) {
            report_faults();
            err_ << "error: line " << line_ << ": " << printable(e.what()) << "\n";
            return SCENARIO_FAILED;
        }
        report_faults();
        if (stopped) break;
    }
    if (failures_) return SCENARIO_FAILED;
    if (fault_count() > faults_expected_) {
        err_ << "the run met " << fault_count() - faults_expected_
             << " fault(s) the script does not expect (`expect faults N` accepts them)\n";
        return SCENARIO_FAILED;
    }
    return SCENARIO_OK;
}

bool Runner::run_one(const Action& a, std::string& error) {
    try {
        a();
    } catch (const Failure& f) {
        error = f.why;
    } catch (const bench::Error& e) {
        error = e.what();
    }
    report_faults();
    return error.empty();
}

// ---- the public face ---------------------------------------------------------------------

Scenario::Scenario(bench::Engine& engine, std::ostream& out, std::ostream& err)
    : out_(out), runner_(std::make_unique<Runner>(engine, out, err)) {}

Scenario::~Scenario() = default;

bool Scenario::load(std::istream& script, const std::string& script_name, std::ostream& err) {
    std::string line;
    for (int n = 1; std::getline(script, line); ++n) {
        try {
            std::vector<std::string> w = words_of(line);
            if (w.empty()) continue;
            runner_->set_line(n);
            steps_.push_back({n, runner_->parse(w)});
        } catch (const BadLine& b) {
            err << script_name << ":" << n << ": error: " << printable(b.why) << "\n";
            return false;
        }
    }
    return true;
}

int Scenario::run() {
    return runner_->run(steps_);
}

bool Scenario::step(const std::string& line, std::ostream& out, std::string& error) {
    error.clear();
    Runner::Action action;
    try {
        std::vector<std::string> w = words_of(line);
        if (w.empty()) {
            error = "no step given";
            return false;
        }
        action = runner_->parse(w);
    } catch (const BadLine& b) {
        error = b.why;
        return false;
    }
    runner_->set_out(out);
    int at = runner_->line(), failures = runner_->failures();
    runner_->set_line(0);
    bool ok = runner_->run_one(action, error);
    runner_->set_line(at);
    runner_->set_out(out_);
    return ok && runner_->failures() == failures;
}

void Scenario::on_gdb(std::function<bool()> serve) {
    runner_->debugger = std::move(serve);
}

bool Scenario::stopped() const {
    return runner_->stopped;
}

std::vector<std::string> Scenario::step_names() {
    std::vector<std::string> names;
    for (const StepKind& k : STEPS) names.push_back(k.form);
    return names;
}

int run_scenario(bench::Engine& engine, std::istream& script, const std::string& script_name,
                 std::ostream& out, std::ostream& err) {
    Scenario scenario(engine, out, err);
    if (!scenario.load(script, script_name, err)) return SCENARIO_BAD;
    return scenario.run();
}

unsigned key_bit(const std::string& name) {
    if (name == "ok") return sim::Keys::OK;
    if (name == "next") return sim::Keys::NEXT;
    if (name == "cancel") return sim::Keys::CANCEL;
    return 0;
}

}  // namespace tools
