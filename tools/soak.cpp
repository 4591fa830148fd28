#include "tools/soak.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/engine.hpp"
#include "tools/scenario.hpp"

namespace tools {

namespace {

using sim::Cycles;

// The device's own numbers that the invariants rest on.
constexpr unsigned SCR_MAX = 1, SCR_SET_CLOCK = 8, SCR_CLOCK_EDIT = 9, SCR_DEL_MAX = 11,
                   SCREEN_COUNT = 12;
constexpr std::uint8_t ALARM_SOUNDING = 1;
constexpr std::uint16_t SETTINGS_MAGIC = 6522;
constexpr std::uint32_t RTC_DEFAULT_TIME = 1222272738;
constexpr double BOOT_S = 3.0;          // power-on to the main loop, splash included
constexpr double REDRAW_GRACE_S = 0.5;  // a new screen is drawn within 250 ms
constexpr double TONE_LONGEST_S = 35.0;
constexpr double LSE_FAILED_BY_S = 15.0;  // the oscillator's bounded wait, and the message
constexpr double ALARM_JOB_S = 6.0;       // the alarm job runs every 5 s
constexpr Cycles OBSERVE_EVERY = sim::ms(500);

// What each of the twelve screens draws, from the first cell of each row of display memory
// (the maximum screen scrolls the window, not the memory), by screen number; where the
// unit or the integration setting in RAM decides the text, the pattern names it.
constexpr const char* LEVEL = "( Low| Med| Hi | VHi| Bat)";
const std::regex& screen_pattern(unsigned screen, bool si, unsigned integration, unsigned row) {
    static const std::vector<std::array<std::regex, 2>> patterns = [] {
        auto both = [](const std::string& a, const std::string& b) {
            return std::array<std::regex, 2>{std::regex("^" + a), std::regex("^" + b)};
        };
        const std::string clock1 = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ";
        const std::string clock2 = "[0-3][0-9]-[01][0-9]-[0-9][0-9]";
        const std::string prompt = "\\[C\\] \\[OK\\]";
        std::vector<std::array<std::regex, 2>> p = {
            // 0..3: the rate (STD, SI; then counting, STD and SI), in 4 variants below
            both("(----|[0-9]+) {7}", std::string("uR/h") + LEVEL),
            both("(----|[0-9]+\\.[0-9]{2}) {4}", std::string("uS/h") + LEVEL),
            both("[0-9]+uRh {4}", "-?[0-9]+uRh {4}"),
            both("[0-9]+\\.[0-9]{2}uSh ", "-?[0-9]+uRh {4}"),
            // 4..5: the maximum, STD and SI (none yet, or the rate with its time)
            both("(\\*{8} {8}|Max=[0-9]+uR/h {10})", "(\\*\\*:\\*\\*:\\*\\* \\*\\*-\\*\\*-\\*{4}|" +
                                                         clock1 + "[0-3][0-9]-[01][0-9]-[0-9]{4})"),
            both("(\\*{8} {8}|Max=[0-9]+\\.[0-9]{2}uS/h {7})",
                 "(\\*\\*:\\*\\*:\\*\\* \\*\\*-\\*\\*-\\*{4}|" + clock1 +
                     "[0-3][0-9]-[01][0-9]-[0-9]{4})"),
            // 6..7: the dose, STD and SI
            both("[0-9]+\\.[0-9]{3} {3}", "mrem   D"),
            both("[0-9]+\\.[0-9]{5} ", "mSv    D"),
            // 8: the clock (and the clock setting's screen, and its editor)
            both(clock1, clock2),
            // 9: Config?
            both("Config\\? ", prompt),
            // 10: ALARM
            both("ALARM   ", "([0-9]+ uR/h  |Disabled)"),
            // 11..12: UNIT, by the unit in RAM
            both("UNIT    ", "STD uR/h"),
            both("UNIT    ", "SI uS/h "),
            // 13..16: INTEGRAT, by the setting in RAM
            both("INTEGRAT", "None    "),
            both("INTEGRAT", "Short   "),
            both("INTEGRAT", "Medium  "),
            both("INTEGRAT", "Long    "),
            // 17..18: the reset prompts
            both("DEL dose", prompt),
            both("DEL max ", prompt),
        };
        return p;
    }();
    unsigned n = 0;
    switch (screen) {
        case 0:
            n = (integration == 0 ? 2 : 0) + (si ? 1 : 0);
            break;
        case SCR_MAX:
            n = si ? 5 : 4;
            break;
        case 2:
            n = si ? 7 : 6;
            break;
        case 3:
        case SCR_SET_CLOCK:
        case SCR_CLOCK_EDIT:
            n = 8;
            break;
        case 4:
            n = 9;
            break;
        case 5:
            n = 10;
            break;
        case 6:
            n = si ? 12 : 11;
            break;
        case 7:
            n = 13 + std::min(integration, 3u);
            break;
        case 10:
            n = 17;
            break;
        default:
            n = 18;
            break;
    }
    return patterns[n][row];
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

Cycles duration(const std::string& text) {
    std::size_t unit = text.find_first_not_of("0123456789.");
    if (unit == std::string::npos || unit == 0) throw bench::Error("bad duration " + text);
    double v = std::stod(text.substr(0, unit));
    std::string u = text.substr(unit);
    double scale = u == "us" ? 1e-6 : u == "ms" ? 1e-3 : u == "s" ? 1.0 : -1;
    if (scale < 0) throw bench::Error("bad duration " + text);
    return Cycles(std::llround(v * scale * double(sim::CORE_HZ)));
}

unsigned key_mask(const std::string& text) {
    unsigned mask = 0;
    std::istringstream in(text);
    for (std::string k; std::getline(in, k, '+');) {
        const unsigned bit = key_bit(k);
        if (bit == 0) throw bench::Error("bad key " + k);
        mask |= bit;
    }
    return mask;
}

struct Violation {
    std::size_t step;  // index of the step during or after which it was seen
    std::string invariant;
    std::string detail;
    double t_s;
};

// One scenario on its own board, observed as it runs.
class Soak {
  public:
    Soak(std::shared_ptr<const bench::Image> image) : engine_(board_, std::move(image)) {}

    std::optional<Violation> run(const std::vector<std::string>& steps) {
        for (step_ = 0; step_ < steps.size(); ++step_) {
            do_step(steps[step_]);
            step_done();
            observe();
            if (violation_) return violation_;
        }
        return std::nullopt;
    }

  private:
    double t() const { return sim::to_seconds(engine_.now()); }
    double since(double then) const { return t() - then; }

    std::int64_t peek(const char* name) { return engine_.peek(name)["value"].get<std::int64_t>(); }

    void fail(const std::string& invariant, const std::string& detail) {
        if (!violation_) violation_ = Violation{step_, invariant, detail, t()};
    }

    // Lets time run in slices, observing between them.
    void run_for(Cycles d) {
        while (d > 0 && !violation_) {
            Cycles slice = std::min(d, OBSERVE_EVERY);
            engine_.run_for(slice);
            d -= slice;
            observe();
        }
    }

    void booted() {
        boot_at_ = t();
        in_main_loop_ = false;
        asleep_at_boot_ = engine_.profile().asleep;
        hot_plugged_ = false;
        fitted_since_boot_ = board_.lcd.fitted();
    }

    void do_step(const std::string& line) {
        std::vector<std::string> w = words(line);
        const std::string& s = w.at(0);
        if (s == "press") {
            key_step();
            board_.keys.hold(key_mask(w.at(1)));
            run_for(w.size() == 4 ? duration(w[3]) : sim::ms(100));
            board_.keys.release();
            run_for(sim::ms(100));
        } else if (s == "hold") {
            key_step();
            board_.keys.hold(key_mask(w.at(1)));
        } else if (s == "release") {
            board_.keys.release();
        } else if (s == "wait") {
            run_for(duration(w.at(1)));
        } else if (s == "tube") {
            if (w.at(1) == "off")
                board_.tube.off();
            else if (w[1] == "cpm")
                board_.tube.cpm(std::stod(w.at(2)), std::stoull(w.at(4)));
            else
                board_.tube.burst(std::stoull(w.at(2)), duration(w.at(4)));
        } else if (s == "power" && w.at(1) == "off") {
            engine_.power_off();
        } else if (s == "power") {
            if (!engine_.powered()) {
                if (backup_lost_) fresh_domain();
                backup_lost_ = false;
                board_.piezo.clear_clicks();
                board_.settings.hse_fitted = hse_fitted_;
                board_.settings.lse_fitted = lse_fitted_;
                engine_.power_on();
                // A domain the start-up finds unconfigured starts the 32.768 kHz crystal;
                // without it the device says so and stops.
                lse_halt_ = !lse_fitted_ && board_.backup.bkp(10) != SETTINGS_MAGIC;
                booted();
            }
        } else if (s == "reset") {
            if (engine_.powered()) {
                engine_.reset();
                booted();
            }
        } else if (s == "backup") {
            board_.backup.lose_backup();
            backup_lost_ = true;
        } else if (s == "display") {
            bool fitted = w.at(1) == "fitted";
            board_.settings.display_fitted = fitted;
            board_.lcd.set_fitted(fitted);
            if (!fitted) fitted_since_boot_ = false;
            // A module plugged in while powered has not been initialised: what it makes of
            // the bytes that follow is the scenario's doing.
            if (fitted && engine_.powered()) hot_plugged_ = true;
        } else if (s == "crystal") {
            bool fitted = w.at(2) == "fitted";
            (w.at(1) == "hse" ? hse_fitted_ : lse_fitted_) = fitted;  // from the next power-on
        } else if (s == "battery") {
            board_.battery.set_counts(std::uint16_t(std::stoul(w.at(1))));
        } else {
            throw bench::Error("not a soak step: " + line);
        }
    }

    // What the keys may legitimately change: the maximum's reset, the clock's setting.
    // A held key repeats, so the screen it starts on and the next one count.
    void key_step() {
        if (!awake()) return;
        std::int64_t screen = peek("dev_state.screen");
        if (screen == SCR_MAX || screen == SCR_DEL_MAX) {
            allow_after_step_ |= ALLOW_MAX_FALL;
            max_fall_until_ = INFINITY;
        }
        if (screen == SCR_SET_CLOCK || screen == SCR_CLOCK_EDIT) {
            allow_after_step_ |= ALLOW_REBASE;
            rebase_until_ = INFINITY;
        }
    }

    void fresh_domain() { max_fall_until_ = rebase_until_ = t() + BOOT_S + GRACE_S; }

    // Called after each step: what the keys were allowed to change, they may change until
    // a little after it.
    void step_done() {
        if (allow_after_step_ & ALLOW_MAX_FALL) max_fall_until_ = t() + GRACE_S;
        if (allow_after_step_ & ALLOW_REBASE) rebase_until_ = t() + GRACE_S;
        allow_after_step_ = 0;
    }

    // In the main loop since the last power-on or reset: the core has slept in its WFI,
    // the only one in the image. Before that: start-up and the splash.
    bool awake() const { return engine_.powered() && in_main_loop_; }

  public:
    std::uint64_t observations() const { return observations_; }
    double simulated_s() const { return t(); }

  private:
    void observe() {
        if (violation_) return;
        ++observations_;
        if (!engine_.faults().empty()) fail("no core fault", engine_.faults().front().what);
        const auto& faults = board_.faults();
        // Stopped for want of the 32.768 kHz crystal, the tick still closes counting windows
        // on TIM2, whose clock the start-up never switched on: the model reports each.
        for (; faults_seen_ < faults.size(); ++faults_seen_)
            if (!(hot_plugged_ && faults[faults_seen_].rfind("HD44780", 0) == 0) &&
                !(lse_halt_ && faults[faults_seen_].rfind("TIM2", 0) == 0))
                fail("no model fault", faults[faults_seen_]);
        // Slept in the WFI since the boot, seen now or counted meanwhile: a core kept busy
        // (every display poll running out) may never be found asleep between two steps.
        if (engine_.powered() && (engine_.state() == bench::Engine::State::Sleeping ||
                                  engine_.profile().asleep > asleep_at_boot_))
            in_main_loop_ = true;
        if (board_.resets(sim::ResetCause::Watchdog)) fail("no watchdog reset", "");
        observe_clock();
        observe_backup();
        observe_lse_halt();
        if (!awake()) {
            tone_since_ = -1;
            return;
        }
        std::int64_t screen = peek("dev_state.screen");
        if (screen < 0 || screen >= SCREEN_COUNT)
            fail("screen in RAM is one of the twelve", std::to_string(screen));
        observe_display(screen);
        observe_rows(screen);
        observe_settings();
        observe_tone();
    }

    void observe_display(std::int64_t screen) {
        if (screen == SCR_MAX) last_max_screen_ = t();
        if (!fitted_since_boot_ || !board_.lcd.fitted()) return;
        if (since(last_max_screen_) < REDRAW_GRACE_S) return;
        if (board_.lcd.display_shift() != 0)
            fail("display unshifted except on the maximum screen",
                 "screen " + std::to_string(screen) + " shifted by " +
                     std::to_string(board_.lcd.display_shift()) + ": \"" + board_.lcd.row(0) +
                     "\" / \"" + board_.lcd.row(1) + "\"");
    }

    // Without the 32.768 kHz crystal on an unconfigured domain the device shows the failure
    // once the oscillator's bounded wait is over, and never reaches its main loop.
    void observe_lse_halt() {
        if (!lse_halt_ || !engine_.powered()) return;
        if (awake()) fail("without the 32.768 kHz crystal the start-up stops", "in the main loop");
        if (since(boot_at_) < LSE_FAILED_BY_S || !fitted_since_boot_ || !board_.lcd.fitted() ||
            hot_plugged_)
            return;
        if (board_.lcd.row(0) != "LSE osc " || board_.lcd.row(1) != "FAILED  ")
            fail("without the 32.768 kHz crystal the display says so",
                 "\"" + board_.lcd.row(0) + "\" / \"" + board_.lcd.row(1) + "\"");
    }

    // The rows show the text of the screen in RAM once it has had time to draw it (the
    // screen and the settings its text depends on unchanged for a redraw's time).
    void observe_rows(std::int64_t screen) {
        bool si = peek("dev_state.unit") != 0;
        auto integration = unsigned(peek("dev_state.integration"));
        std::int64_t shown = screen * 256 + std::int64_t(si) * 16 + std::int64_t(integration);
        if (shown != shown_ || boot_at_ > shown_since_) {
            shown_ = shown;
            shown_since_ = t();
            return;
        }
        if (!fitted_since_boot_ || !board_.lcd.fitted() || hot_plugged_) return;
        if (since(shown_since_) < REDRAW_GRACE_S || screen < 0 || screen >= SCREEN_COUNT) return;
        for (unsigned row = 0; row < 2; ++row) {
            std::string cells = board_.lcd.memory(row);
            if (!std::regex_search(cells, screen_pattern(unsigned(screen), si, integration, row)))
                fail("the rows show the text of the screen in RAM",
                     "screen " + std::to_string(screen) + ", row " + std::to_string(row + 1) +
                         ": \"" + cells + "\"");
        }
    }

    void observe_settings() {
        std::uint16_t word = board_.backup.bkp(9);
        std::uint16_t expected =
            std::uint16_t(peek("dev_state.integration") | peek("dev_state.unit") << 8);
        if (board_.backup.bkp(10) == SETTINGS_MAGIC && word != expected)
            fail("BKP_DR9 holds the settings chosen",
                 "word " + std::to_string(word) + ", RAM " + std::to_string(expected));
        if ((word & 0xFF) > 3 || (word >> 8) > 1) fail("BKP_DR9 valid", std::to_string(word));
    }

    void observe_backup() {
        std::uint32_t max = board_.backup.bkp(1) | std::uint32_t(board_.backup.bkp(2)) << 16;
        std::uint32_t when = board_.backup.bkp(3) | std::uint32_t(board_.backup.bkp(4)) << 16;
        std::uint32_t rtc = board_.backup.rtc_counter();
        if (have_max_) {
            if (max < last_max_ && t() > max_fall_until_)
                fail("the maximum never falls",
                     std::to_string(last_max_) + " -> " + std::to_string(max));
            if (max > last_max_ && (when + 2 < last_rtc_ || when > rtc + 1))
                fail("the maximum carries the time it was found",
                     "found between " + std::to_string(last_rtc_) + " and " + std::to_string(rtc) +
                         ", stored " + std::to_string(when));
            if (max < last_max_ && max == 0 && when != RTC_DEFAULT_TIME && when != 0)
                fail("a reset maximum carries the default time", std::to_string(when));
        }
        have_max_ = true;
        last_max_ = max;
        last_rtc_ = rtc;
    }

    // The counter counts seconds from the time of its next increment on, unless the keys,
    // a fresh domain or a stopped clock move it; those take a new base.
    void observe_clock() {
        std::uint32_t rtc = board_.backup.rtc_counter();
        bool running = board_.backup.rtc_clock_running();
        double now = t();
        if (have_rtc_ && now >= rebase_until_ && running && rtc_running_) {
            double expected = double(rtc_base_);
            if (now >= rtc_next_s_) expected += 1 + std::floor(now - rtc_next_s_);
            if (std::abs(double(rtc) - expected) > 1)
                fail("the clock advances at its prescaler's rate",
                     "rtc " + std::to_string(rtc) + ", expected " + std::to_string(expected));
        } else {
            rtc_base_ = rtc;
            Cycles next = board_.backup.rtc_next_increment();
            rtc_next_s_ = next == sim::NEVER ? INFINITY : sim::to_seconds(next);
        }
        have_rtc_ = true;
        rtc_running_ = running;
    }

    void observe_tone() {
        bool tone = board_.piezo.tone();
        std::int64_t threshold = peek("dev_state.alarm_threshold");
        if (threshold != 0) enabled_at_ = t();
        if (!tone) {
            tone_since_ = -1;
            return;
        }
        if (tone_since_ < 0) tone_since_ = t();
        if (peek("dev_state.alarm_state") != ALARM_SOUNDING)
            fail("the tone only while the alarm sounds", "");
        if (threshold == 0 && since(enabled_at_) > ALARM_JOB_S)
            fail("no tone while the alarm is disabled", "");
        if (since(tone_since_) > TONE_LONGEST_S)
            fail("the tone lasts at most 35 s", std::to_string(since(tone_since_)) + " s");
    }

    sim::Board board_;
    bench::Engine engine_;
    std::size_t step_ = 0;
    std::optional<Violation> violation_;
    double boot_at_ = -100, last_max_screen_ = -100, tone_since_ = -1, enabled_at_ = -100;
    bool hse_fitted_ = true, lse_fitted_ = true;  // for the next power-on
    bool lse_halt_ = false;    // powered on without the 32.768 kHz crystal, unconfigured
    std::int64_t shown_ = -1;  // the screen and settings the rows were last checked for
    double shown_since_ = -100;
    std::size_t faults_seen_ = 0;
    std::uint64_t observations_ = 0;
    bool in_main_loop_ = false, hot_plugged_ = false;
    sim::Cycles asleep_at_boot_ = 0;
    bool fitted_since_boot_ = false, backup_lost_ = true;  // a new board's domain is fresh
    static constexpr unsigned ALLOW_MAX_FALL = 1, ALLOW_REBASE = 2;
    // With the display missing, each redraw waits out the busy flag's timeouts and a key
    // is acted on up to about 2 s late.
    static constexpr double GRACE_S = 3.0;
    unsigned allow_after_step_ = 0;
    double max_fall_until_ = 0, rebase_until_ = 0;
    bool have_max_ = false, have_rtc_ = false, rtc_running_ = false;
    std::uint32_t last_max_ = 0, last_rtc_ = 0, rtc_base_ = 0;
    double rtc_next_s_ = INFINITY;
};

// A random scenario: the device used, abused and powered erratically.
std::vector<std::string> generate(unsigned seed, unsigned count) {
    std::mt19937_64 rng(seed * 0x9E37'79B9ull + 17);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    auto ms = [&](unsigned lo, unsigned hi) {
        return std::to_string(lo + pick(hi - lo + 1)) + "ms";
    };
    const char* keys[] = {"ok", "next", "cancel"};
    const char* combos[] = {"ok+next", "ok+cancel", "next+cancel", "ok+next+cancel"};
    std::vector<std::string> s = {"power on", "wait 2s"};
    while (s.size() < count) {
        unsigned r = pick(100);
        if (r < 30) {
            s.push_back(std::string("press ") + keys[pick(3)]);
        } else if (r < 42) {  // two quick events, within one redraw period
            s.push_back(std::string("hold ") + keys[pick(3)]);
            s.push_back("wait " + ms(65, 110));
            s.push_back("release");
            s.push_back("wait " + ms(30, 90));
        } else if (r < 45) {
            s.push_back(std::string("press ") + combos[pick(4)]);
        } else if (r < 50) {  // held past the auto-repeat
            s.push_back(std::string("press ") + keys[pick(3)] + " for " + ms(1000, 4000));
        } else if (r < 66) {
            s.push_back("wait " + ms(100, 8000));
        } else if (r < 70) {
            s.push_back("wait " + std::to_string(10 + pick(110)) + "s");
        } else if (r < 78) {
            double cpm = pick(8) == 0 ? 1e6 : std::pow(10.0, 0.7 + 5.3 * double(pick(1000)) / 1000);
            s.push_back("tube cpm " + std::to_string(std::lround(cpm)) + " seed " +
                        std::to_string(pick(1000) + 1));
        } else if (r < 80) {
            s.push_back("tube off");
        } else if (r < 82) {
            s.push_back("tube burst " + std::to_string(2 + pick(400)) + " every " + ms(500, 20000));
        } else if (r < 87) {  // a cut at a random cycle
            s.push_back("wait " + std::to_string(pick(5'000'000)) + "." +
                        std::to_string(pick(8) * 125) + "us");
            s.push_back("power off");
            s.push_back("wait " + ms(1, 5000));
            s.push_back("power on");
        } else if (r < 89) {
            s.push_back("reset");
        } else if (r < 90) {
            s.push_back("backup lost");
        } else if (r < 92) {
            s.push_back(pick(2) ? "display missing" : "display fitted");
        } else if (r < 95) {
            s.push_back("battery " + std::to_string(pick(4096)));
        } else if (r < 97) {  // from the next power-on
            s.push_back(std::string("crystal ") + (pick(2) ? "hse" : "lse") +
                        (pick(2) ? " missing" : " fitted"));
        } else {
            s.push_back("wait " + ms(1, 300));
        }
    }
    return s;
}

std::string scenario_text(const std::vector<std::string>& steps, const std::string& header) {
    std::string t = header;
    for (const std::string& s : steps) t += s + "\n";
    return t;
}

// Delta debugging: drops chunks of steps while the same invariant still fails.
std::vector<std::string> shrink(std::shared_ptr<const bench::Image> image,
                                std::vector<std::string> steps, const std::string& invariant,
                                unsigned budget) {
    auto fails = [&](const std::vector<std::string>& s) {
        if (budget == 0) return false;
        --budget;
        Soak soak(image);
        try {
            auto v = soak.run(s);
            return v && v->invariant == invariant;
        } catch (const bench::Error&) {
            return false;
        }
    };
    for (std::size_t chunk = std::max<std::size_t>(1, steps.size() / 2); chunk >= 1;) {
        bool removed = false;
        for (std::size_t at = 0; at < steps.size() && budget;) {
            std::vector<std::string> trial(steps.begin(), steps.begin() + long(at));
            trial.insert(trial.end(), steps.begin() + long(std::min(steps.size(), at + chunk)),
                         steps.end());
            if (!trial.empty() && fails(trial)) {
                steps = trial;
                removed = true;
            } else {
                at += chunk;
            }
        }
        if (!budget) break;
        if (!removed) {
            if (chunk == 1) break;
            chunk /= 2;
        }
    }
    return steps;
}

}  // namespace

int run_soak(const SoakOptions& o, std::ostream& log) {
    auto start = std::chrono::steady_clock::now();
    auto image = std::make_shared<const bench::Image>(o.image_path);
    unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    std::atomic<unsigned> next{o.first_seed};
    std::atomic<unsigned> failures{0};
    std::atomic<std::uint64_t> sim_ms{0}, observations{0};
    std::mutex lock;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            for (unsigned seed; (seed = next++) <= o.last_seed;) {
                std::vector<std::string> steps = generate(seed, o.steps);
                std::optional<Violation> v;
                {
                    Soak soak(image);
                    v = soak.run(steps);
                    observations += soak.observations();
                    sim_ms += std::uint64_t(soak.simulated_s() * 1000);
                }
                if (!v) continue;
                ++failures;
                std::vector<std::string> small = shrink(image, steps, v->invariant, 300);
                Soak again(image);
                std::optional<Violation> w = again.run(small);
                if (!w) {  // shrinking lost it (it should not): keep the whole scenario
                    small = steps;
                    w = v;
                }
                std::filesystem::create_directories(o.out_dir);
                std::string path = o.out_dir + "/seed-" + std::to_string(seed) + ".scn";
                std::ofstream(path) << scenario_text(
                    small, "# soak seed " + std::to_string(seed) + ": " + w->invariant + " (" +
                               w->detail + ") at " + std::to_string(w->t_s) + " s, step " +
                               std::to_string(w->step + 1) + "\n");
                std::lock_guard<std::mutex> g(lock);
                log << "soak: seed " << seed << ": " << v->invariant << " (" << v->detail << ") at "
                    << v->t_s << " s; shrunk from " << steps.size() << " to " << small.size()
                    << " steps: " << path << "\n";
            }
        });
    }
    for (std::thread& t : pool) t.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log << "soak: seeds " << o.first_seed << "-" << o.last_seed << ", " << failures << " failing; "
        << double(sim_ms) / 3.6e6 << " simulated hours, " << observations << " observations; "
        << std::lround(wall) << " s on " << threads << " threads\n";
    return failures ? 1 : 0;
}

int replay_soak(const std::string& image_path, const std::string& scenario, std::ostream& log) {
    std::ifstream in(scenario);
    if (!in) {
        log << "soak: cannot read " << scenario << "\n";
        return 2;
    }
    std::vector<std::string> steps;
    for (std::string line; std::getline(in, line);) {
        std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        if (!words(line).empty()) steps.push_back(line);
    }
    Soak soak(std::make_shared<const bench::Image>(image_path));
    std::optional<Violation> v;
    try {
        v = soak.run(steps);
    } catch (const bench::Error& e) {
        log << "soak: " << e.what() << "\n";
        return 2;
    }
    if (!v) {
        log << "soak: " << scenario << ": every invariant held\n";
        return 0;
    }
    log << "soak: " << scenario << ": step " << v->step + 1 << " (" << steps[v->step]
        << "): " << v->invariant << " (" << v->detail << ") at " << v->t_s << " s\n";
    return 1;
}

}  // namespace tools
