#include "tools/frontend.hpp"

#include "bench/engine.hpp"

#include <curses.h>
#include <unistd.h>
#undef OK  // curses' return code, not used here; sim::Keys::OK is

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

// The tube rates the + and - keys step through: off, background, then up to a rate that
// saturates the counter.
constexpr double TUBE_RATES[] = {0, 20, 60, 200, 1000, 5000, 30000, 100000};
constexpr int TUBE_RATE_COUNT = sizeof TUBE_RATES / sizeof TUBE_RATES[0];
constexpr int TUBE_BACKGROUND = 1;
// The divider's reading with a fresh battery and with one that needs changing.
constexpr std::uint16_t BATTERY_GOOD = 3000;
constexpr std::uint16_t BATTERY_LOW = 600;
constexpr double SPEEDS[] = {1, 10, 60};

constexpr int FRAME_MS = 20;
// Real time spent running the image per frame at most, so that keys stay responsive when
// the engine cannot keep up with the speed asked for.
constexpr double RUN_BUDGET = 0.030;
constexpr sim::Cycles SLICE = sim::ms(5);
// The module's blink: the cursor cell alternates with an all-dots block every 409.6 ms at a
// 250 kHz oscillator, about 379 ms at the nominal 270 kHz.
constexpr sim::Cycles BLINK_HALF_PERIOD = sim::ms(379);
constexpr double BELL_MIN_INTERVAL = 0.25;
constexpr double CLICK_MARK = 0.12;  // s of real time a click stays marked
constexpr int MIN_COLS = 72, MIN_LINES = 18;

enum Pair : short { LCD = 1, LCD_OFF, LED_ON, TONE_ON, KEY_HELD, TITLE };

volatile std::sig_atomic_t quit_signal = 0;
extern "C" void on_signal(int) {
    quit_signal = 1;
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string format_time(sim::Cycles c) {
    unsigned long long tenths = c / (sim::CORE_HZ / 10);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu.%llu", tenths / 36000, tenths / 600 % 60,
                  tenths / 10 % 60, tenths % 10);
    return buf;
}

std::string format_speed(double x) {
    char buf[24];
    if (x >= 9.95 || x == static_cast<int>(x))
        std::snprintf(buf, sizeof buf, "x%.0f", x);
    else
        std::snprintf(buf, sizeof buf, "x%.1f", x);
    return buf;
}

// The module's character ROM (A00) is ASCII from 0x20 to 0x7D; a few of its other codes
// have a close ASCII glyph, the rest (katakana, user characters) are shown as '#'.
chtype lcd_glyph(unsigned char c) {
    if (c == 0x5C) return 'Y';              // the ROM has a yen sign there
    if (c == 0x7E) return '>';              // right arrow
    if (c == 0x7F) return '<';              // left arrow
    if (c == 0xFF) return ' ' | A_REVERSE;  // all dots on
    if (c >= 0x20 && c < 0x7E) return c;
    return '#';
}

// Owns the curses screen: ends it however the front end is left.
class Screen {
  public:
    bool open() {
        screen_ = newterm(nullptr, stdout, stdin);
        if (!screen_) return false;
        set_term(screen_);
        // A terminal that cannot place the cursor (TERM=dumb) would show nothing.
        char* cup = tigetstr("cup");
        if (cup == nullptr || cup == reinterpret_cast<char*>(-1)) return false;
        raw();  // Ctrl-C arrives as a key, so quitting always restores the terminal
        noecho();
        keypad(stdscr, TRUE);
        curs_set(0);
        if (has_colors()) {
            start_color();
            use_default_colors();
            init_pair(LCD, COLOR_BLACK, COLOR_GREEN);
            init_pair(LCD_OFF, COLOR_GREEN, COLOR_BLACK);
            init_pair(LED_ON, COLOR_WHITE, COLOR_RED);
            init_pair(TONE_ON, COLOR_BLACK, COLOR_YELLOW);
            init_pair(KEY_HELD, COLOR_BLACK, COLOR_CYAN);
            init_pair(TITLE, COLOR_CYAN, -1);
            colours_ = true;
        }
        return true;
    }
    ~Screen() {
        if (!screen_) return;
        endwin();
        delscreen(screen_);
    }
    attr_t pair(Pair p, attr_t fallback) const { return colours_ ? COLOR_PAIR(p) : fallback; }

  private:
    SCREEN* screen_ = nullptr;
    bool colours_ = false;
};

class Frontend {
  public:
    Frontend(DeviceRunner& runner, const FrontendOptions& options, Screen& screen)
        : runner_(runner),
          board_(runner.board()),
          screen_(screen),
          keys_(options.key_delay, options.key_gap),
          speed_(options.speed > 0 ? options.speed : 1.0),
          bell_(options.bell),
          image_(options.image_path.substr(options.image_path.find_last_of('/') + 1)) {}

    void run() {
        if (!runner_.powered()) runner_.power_on();
        set_tube(TUBE_BACKGROUND);
        board_.battery.set_counts(BATTERY_GOOD);
        last_clicks_ = board_.piezo.clicks();
        last_flashes_ = board_.led.flashes();
        last_advance_ = rate_since_ = Clock::now();
        rate_sim_since_ = board_.timeline.now();
        while (!quit_ && !quit_signal) {
            const Clock::time_point frame = Clock::now();
            take_input(0);
            apply(keys_.poll(seconds(Clock::now())));
            advance();
            draw();
            int left = FRAME_MS - static_cast<int>(seconds_between(frame, Clock::now()) * 1000);
            take_input(std::max(left, 0));
        }
    }

  private:
    double seconds(Clock::time_point t) const { return seconds_between(start_, t); }

    // Reads the keys typed; waits up to wait_ms for the first.
    void take_input(int wait_ms) {
        timeout(wait_ms);
        for (int ch = getch(); ch != ERR; ch = getch()) {
            handle(ch, seconds(Clock::now()));
            timeout(0);
        }
    }

    void handle(int ch, double t) {
        switch (ch) {
            case 'o':
            case 'O':
            case '\n':
            case '\r':
            case KEY_ENTER:
                keys_.arrive(sim::Keys::OK, t);
                break;
            case 'n':
            case 'N':
            case ' ':
                keys_.arrive(sim::Keys::NEXT, t);
                break;
            case 'c':
            case 'C':
            case KEY_BACKSPACE:
            case 127:
            case 8:
                keys_.arrive(sim::Keys::CANCEL, t);
                break;
            case '+':
            case '=':
                set_tube(std::min(tube_ + 1, TUBE_RATE_COUNT - 1));
                break;
            case '-':
            case '_':
                set_tube(std::max(tube_ - 1, 0));
                break;
            case 'b':
            case 'B':
                battery_low_ = !battery_low_;
                board_.battery.set_counts(battery_low_ ? BATTERY_LOW : BATTERY_GOOD);
                message_ = battery_low_ ? "Battery low: the rate screen marks it within 30 s."
                                        : "Battery good again.";
                break;
            case 'p':
            case 'P':
                if (board_.powered()) {
                    runner_.power_off();
                    message_ = "Power off. The clock runs on from the backup supply.";
                } else {
                    runner_.power_on();
                    message_ =
                        backup_lost_ ? "Power on, with the backup domain lost." : "Power on.";
                    backup_lost_ = false;
                }
                break;
            case 'l':
            case 'L':
                board_.backup.lose_backup();
                backup_lost_ = true;
                message_ = "Backup supply lost: the next power-on (p, p) starts fresh.";
                break;
            case '1':
            case '2':
            case '3':
                speed_ = SPEEDS[ch - '1'];
                message_.clear();
                break;
            case 's':
            case 'S':
                bell_ = !bell_;
                break;
            case 'q':
            case 'Q':
            case 3:
                quit_ = true;
                break;
            case KEY_RESIZE:
                clear();
                break;
            default:
                break;
        }
    }

    void set_tube(int index) {
        tube_ = index;
        if (TUBE_RATES[index] == 0)
            board_.tube.off();
        else
            board_.tube.cpm(TUBE_RATES[index], ++tube_seed_);
    }

    void set_keys(unsigned mask) {
        if (held_ & ~mask) board_.keys.release();
        if (mask) board_.keys.hold(mask);
        held_ = mask;
    }

    void apply(const std::vector<KeyInput::Step>& steps) {
        for (const KeyInput::Step& s : steps) {
            set_keys(s.held);
            if (s.run > 0) run_to(board_.timeline.now() + sim::seconds(s.run), false);
        }
    }

    // Runs the image towards t in slices, watching the LED and the sounder; with a budget,
    // gives up when the frame's real time is spent.
    void run_to(sim::Cycles t, bool budget) {
        const Clock::time_point begin = Clock::now();
        while (!stopped_ && board_.timeline.now() < t) {
            sim::Cycles slice = std::min(t, board_.timeline.now() + SLICE);
            if (!runner_.run_until(slice)) {
                stopped_ = true;
                message_ = "The image cannot run on: " + runner_.status();
            }
            if (board_.piezo.tone()) tone_seen_ = true;
            if (board_.led.lit()) led_seen_ = true;
            if (budget && seconds_between(begin, Clock::now()) > RUN_BUDGET) break;
        }
    }

    void advance() {
        const Clock::time_point now = Clock::now();
        double dt = std::min(seconds_between(last_advance_, now), 0.25);
        last_advance_ = now;
        // Keys are pressed in real time, and stand still while a press is being judged.
        if (keys_.deciding()) return;
        double speed = keys_.held() ? std::min(speed_, 1.0) : speed_;
        sim::Cycles goal = board_.timeline.now() + sim::seconds(dt * speed);
        run_to(goal, true);

        double span = seconds_between(rate_since_, now);
        if (span >= 1.0) {
            achieved_ = sim::to_seconds(board_.timeline.now() - rate_sim_since_) / span;
            rate_since_ = now;
            rate_sim_since_ = board_.timeline.now();
        }
    }

    attr_t pair(Pair p, attr_t fallback) const { return screen_.pair(p, fallback); }

    void draw() {
        erase();
        if (COLS < MIN_COLS || LINES < MIN_LINES) {
            // One short phrase a line, each cut to the width, so that even a tiny
            // terminal shows the message instead of wrapping it over itself.
            char size[40];
            std::snprintf(size, sizeof size, "at least %dx%d,", MIN_COLS, MIN_LINES);
            char now_size[40];
            std::snprintf(now_size, sizeof now_size, "this one is %dx%d.", COLS, LINES);
            const char* lines[] = {"Terminal too small:", size, now_size, "Enlarge it, or",
                                   "press q to quit."};
            for (int y = 0; y < LINES && y < 5; ++y) mvprintw(y, 0, "%.*s", COLS, lines[y]);
            refresh();
            return;
        }
        const double now = seconds(Clock::now());

        attron(A_BOLD | pair(TITLE, 0));
        mvprintw(0, 1, "Vemlik-9 virtual device");
        attroff(A_BOLD | pair(TITLE, 0));
        if (!image_.empty()) printw("  %.*s", std::max(COLS - 60, 0), image_.c_str());
        attron(A_BOLD | pair(TITLE, 0));
        attroff(A_BOLD | pair(TITLE, 0));
        std::string clock =
            "time " + format_time(board_.timeline.now()) + "  " + format_speed(effective_speed());
        if (achieved_ > 0 && achieved_ < effective_speed() * 0.9)
            clock += " (runs " + format_speed(achieved_) + ")";
        mvprintw(0, COLS - 1 - static_cast<int>(clock.size()), "%s", clock.c_str());

        draw_display(2, 4);

        // LED and sounder, held for a frame when they changed in between.
        const std::uint64_t flashes = board_.led.flashes();
        const bool led = led_seen_ || board_.led.lit() || flashes != last_flashes_;
        mvprintw(3, 20, "LED");
        attron(led ? pair(LED_ON, A_REVERSE) : A_NORMAL);
        mvprintw(3, 29, led ? " ON " : " -- ");
        attroff(pair(LED_ON, A_REVERSE) | A_REVERSE);
        mvprintw(3, 33, "  %llu flashes", static_cast<unsigned long long>(flashes));

        const std::uint64_t clicks = board_.piezo.clicks();
        if (clicks != last_clicks_) last_click_ = now;
        mvprintw(4, 20, "Sounder");
        if (tone_seen_) {
            attron(pair(TONE_ON, A_REVERSE) | A_BOLD);
            mvprintw(4, 29, "TONE");
            attroff(pair(TONE_ON, A_REVERSE) | A_REVERSE | A_BOLD);
            if (!tone_was_ && bell_ && now - last_bell_ > BELL_MIN_INTERVAL) {
                beep();
                last_bell_ = now;
            }
        } else if (now - last_click_ < CLICK_MARK) {
            mvprintw(4, 29, "tick");
        }
        mvprintw(4, 33, "  %llu clicks", static_cast<unsigned long long>(clicks));
        tone_was_ = tone_seen_;
        tone_seen_ = board_.piezo.tone();
        led_seen_ = false;
        last_flashes_ = flashes;
        last_clicks_ = clicks;

        // The three keys, lit while held.
        const char* names[3] = {"[o] OK", "[n] NEXT", "[c] cancel"};
        const unsigned bits[3] = {sim::Keys::OK, sim::Keys::NEXT, sim::Keys::CANCEL};
        const int cols[3] = {4, 20, 36};
        for (int k = 0; k < 3; ++k) {
            bool down = board_.keys.held() & bits[k];
            if (down) attron(pair(KEY_HELD, A_REVERSE));
            mvprintw(7, cols[k], " %s%s ", names[k], down ? " down" : "");
            if (down) attroff(pair(KEY_HELD, A_REVERSE) | A_REVERSE);
        }
        mvprintw(8, 4, "The device's keys: tap to press, keep the key down to hold it.");

        // The board around the device.
        char tube[48];
        if (TUBE_RATES[tube_] == 0)
            std::snprintf(tube, sizeof tube, "off");
        else
            std::snprintf(tube, sizeof tube, "%.0f cpm%s", TUBE_RATES[tube_],
                          tube_ == TUBE_BACKGROUND ? " (background)" : "");
        row(10, "Tube", tube, "[+] more  [-] less");
        char battery[32];
        std::snprintf(battery, sizeof battery, "%s (%d counts)", battery_low_ ? "low" : "good",
                      battery_low_ ? BATTERY_LOW : BATTERY_GOOD);
        row(11, "Battery", battery, "[b] good/low");
        row(12, "Power",
            runner_.powered() ? (backup_lost_ ? "on, backup lost" : "on")
                              : (backup_lost_ ? "off, backup lost" : "off"),
            "[p] off/on  [l] lose backup");
        row(13, "Speed", format_speed(speed_).c_str(), "[1] x1  [2] x10  [3] x60");
        row(14, "Bell", bell_ ? "rings with the tone" : "silent", "[s] on/off");

        if (!message_.empty()) mvprintw(16, 4, "%.*s", COLS - 5, message_.c_str());
        const std::string status = runner_.status();
        if (!status.empty()) {
            attron(A_BOLD);
            mvprintw(17, 4, "%.*s", COLS - 5, status.c_str());
            attroff(A_BOLD);
        }
        attron(A_REVERSE);
        mvprintw(LINES - 1, 0, "%-*.*s", COLS, COLS,
                 "q:quit o:OK n:NEXT c:cancel +-:tube b:battery p:power l:backup 1-3:speed");
        attroff(A_REVERSE);
        refresh();
    }

    void row(int y, const char* what, const char* state, const char* keys) {
        mvprintw(y, 4, "%-9s %-22s %s", what, state, keys);
    }

    double effective_speed() const {
        if (keys_.deciding()) return 0;
        return keys_.held() ? std::min(speed_, 1.0) : speed_;
    }

    // The module: 8 x 2 characters in a frame, the cursor underlined and the blinking
    // cursor cell alternating with an all-dots block.
    void draw_display(int y, int x) {
        const sim::Hd44780& lcd = board_.lcd;
        const bool lit = runner_.powered();
        attr_t face = lit ? pair(LCD, A_REVERSE) : pair(LCD_OFF, A_DIM);
        mvprintw(y, x, "+----------+");
        const sim::CursorMode mode = lcd.cursor();
        const bool blink_on = (board_.timeline.now() / BLINK_HALF_PERIOD) % 2 == 0;
        for (unsigned r = 0; r < 2; ++r) {
            const std::string text = lcd.row(r);
            mvaddch(y + 1 + r, x, '|');
            addch(' ' | face);
            for (unsigned c = 0; c < 8; ++c) {
                chtype g = lcd_glyph(c < text.size() ? static_cast<unsigned char>(text[c]) : ' ');
                attr_t a = face;
                if (mode != sim::CursorMode::Off && lcd.cursor_row() == r + 1 &&
                    lcd.cursor_col() == c + 1) {
                    if (mode == sim::CursorMode::Blink && blink_on)
                        g = ' ' | A_REVERSE;
                    else
                        a |= A_UNDERLINE;
                }
                addch(g | a);
            }
            addch(' ' | face);
            addch('|');
        }
        mvprintw(y + 3, x, "+----------+");
    }

    DeviceRunner& runner_;
    sim::Board& board_;
    Screen& screen_;
    KeyInput keys_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point last_advance_, rate_since_;
    sim::Cycles rate_sim_since_ = 0;
    double speed_;
    double achieved_ = 0;
    bool bell_;
    bool quit_ = false, stopped_ = false;
    int tube_ = TUBE_BACKGROUND;
    std::uint64_t tube_seed_ = 0;
    bool battery_low_ = false, backup_lost_ = false;
    unsigned held_ = 0;
    bool tone_seen_ = false, tone_was_ = false, led_seen_ = false;
    std::uint64_t last_clicks_ = 0, last_flashes_ = 0;
    double last_bell_ = -1e9, last_click_ = -1e9;
    std::string image_;
    std::string message_;
};

// The image engine as the front end drives it.
class EngineRunner : public DeviceRunner {
  public:
    explicit EngineRunner(bench::Engine& engine) : engine_(engine) {}
    sim::Board& board() override { return engine_.board(); }
    bool run_until(sim::Cycles t) override {
        engine_.run_until(t);
        return true;
    }
    void power_off() override { engine_.power_off(); }
    void power_on() override { engine_.power_on(); }
    bool powered() const override { return engine_.powered(); }
    std::string status() const override {
        std::string s;
        if (engine_.state() == bench::Engine::State::Lockup) s = "The core is locked up. ";
        const auto& faults = engine_.faults();
        if (!faults.empty())
            s += "Core faults: " + std::to_string(faults.size()) + ", the last at " +
                 format_time(faults.back().at) + ": " + faults.back().what;
        const auto& board_faults = engine_.board().faults();
        if (!board_faults.empty()) {
            if (!s.empty()) s += "  ";
            s += "Board: " + board_faults.back();
        }
        return s;
    }

  private:
    bench::Engine& engine_;
};

}  // namespace

int run_frontend(bench::Engine& engine, const FrontendOptions& options) {
    EngineRunner runner(engine);
    return run_frontend(runner, options);
}

int run_frontend(DeviceRunner& runner, const FrontendOptions& options) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        std::fprintf(stderr,
                     "vemlik-sim: the virtual device needs a terminal, and standard %s is not "
                     "one.\nTo run without a terminal, give a scenario: vemlik-sim --image "
                     "IMAGE --script FILE\n",
                     isatty(STDIN_FILENO) ? "output" : "input");
        return 2;
    }
    {
        Screen screen;
        if (screen.open()) {
            std::signal(SIGTERM, on_signal);
            std::signal(SIGHUP, on_signal);
            std::signal(SIGINT, on_signal);
            Frontend(runner, options, screen).run();
            return 0;
        }
    }  // the screen is closed before the message
    std::fprintf(stderr,
                 "vemlik-sim: cannot drive this terminal (TERM=%s).\nTo run without a "
                 "terminal, give a scenario: vemlik-sim --image IMAGE --script FILE\n",
                 std::getenv("TERM") ? std::getenv("TERM") : "unset");
    return 2;
}

}  // namespace tools
