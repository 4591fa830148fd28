// The interactive front end of the virtual device (ncurses): the display as the module
// shows it (cursor and blink included), the LED and the sounder in the terminal, the three
// keys from the keyboard, and the board around the device: tube rate, battery, power and
// backup supply; simulated time at real time or faster. vemlik-sim starts it when no
// script is given.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "sim/mcu/board.hpp"

namespace bench {
class Engine;
}

namespace tools {

// What the front end needs of whatever runs the firmware on the board.
class DeviceRunner {
  public:
    virtual ~DeviceRunner() = default;
    virtual sim::Board& board() = 0;
    // Runs the firmware until the board's time has reached t. False when it cannot go on
    // at all (status() says why).
    virtual bool run_until(sim::Cycles t) = 0;
    virtual void power_off() = 0;
    virtual void power_on() = 0;
    virtual bool powered() const = 0;
    // What went wrong with the image (a fault the core took, a lockup); empty while all is
    // well. The front end shows it and runs on: a power cycle may recover.
    virtual std::string status() const { return {}; }
};

struct FrontendOptions {
    std::string image_path;  // the image the engine runs, for the title
    double speed = 1.0;      // simulated seconds per real second
    double key_delay = 0.7;  // s: a key with no repeat stays down this long (a tap)
    double key_gap = 0.15;   // s: a held key comes up when its repeats stop this long
    bool bell = true;        // ring the terminal bell when the tone starts
};

// Runs the virtual device until the user quits. Returns the exit status: 0, or 2 when
// standard input or output is not a terminal (after saying so on stderr).
int run_frontend(DeviceRunner& runner, const FrontendOptions& options);
// The same on the image engine. It takes the engine with main power off (as every run
// starts) and switches it on.
int run_frontend(bench::Engine& engine, const FrontendOptions& options);

// A terminal sends a key's character when the key goes down and, while it stays down,
// repeats it (first after 250-700 ms, then every 30-100 ms); it says nothing when the key
// comes up. KeyInput turns those arrivals, stamped in real seconds, into the key's presses
// and releases:
//  - the first arrival presses the key; with nothing more, the key comes up after `delay`
//    (a tap: long enough for the 60 ms key scan, short of the 960 ms auto-repeat);
//  - a further arrival is the terminal's repeat or the user's next press. If another
//    arrival follows within `gap`, it is a repeat: the key stays down while arrivals keep
//    coming closer than `gap`. If not, it was a new press: the key comes up for UP_TIME
//    and goes down again.
// While a further arrival is being judged (deciding()), simulated time must stand still, so
// that the device sees the key come up and go down again where the user pressed it. The
// presses and releases come out as steps: hold these keys, then run the simulation so long.
class KeyInput {
  public:
    static constexpr double MIN_PRESS = 0.12;  // s: a scan every 60 ms sees it
    static constexpr double UP_TIME = 0.09;    // s: a scan every 60 ms sees the key up

    struct Step {
        unsigned held;  // sim::Keys mask
        double run;     // simulated seconds to run with these keys held (0: none)
        bool operator==(const Step&) const = default;
    };

    KeyInput(double delay, double gap) : delay_(delay), gap_(gap) {}

    // The character of key (sim::Keys::OK, NEXT or CANCEL) arrived at real time t.
    void arrive(unsigned key, double t) {
        expire(t);
        Slot& s = slot(key);
        switch (s.phase) {
            case Phase::Up:
                if (t - s.released < UP_TIME) add(held(), UP_TIME - (t - s.released));
                s.phase = Phase::Down;
                s.pressed = s.last = t;
                add(held(), 0);
                return;
            case Phase::Down:
                s.phase = Phase::Deciding;
                s.last = t;
                return;
            case Phase::Deciding:
            case Phase::Held:
                s.phase = Phase::Held;
                s.last = t;
                return;
        }
    }

    // Presses and releases due by real time t, in order.
    std::vector<Step> poll(double t) {
        expire(t);
        std::vector<Step> out;
        out.swap(steps_);
        return out;
    }

    unsigned held() const {
        unsigned mask = 0;
        for (unsigned k = 0; k < 3; ++k)
            if (slots_[k].phase != Phase::Up) mask |= 1u << k;
        return mask;
    }
    bool deciding() const {
        for (const Slot& s : slots_)
            if (s.phase == Phase::Deciding) return true;
        return false;
    }

  private:
    enum class Phase { Up, Down, Deciding, Held };
    struct Slot {
        Phase phase = Phase::Up;
        double pressed = 0, last = 0, released = -1e9;
    };

    Slot& slot(unsigned key) {
        return slots_[key == sim::Keys::OK ? 0 : key == sim::Keys::NEXT ? 1 : 2];
    }
    void add(unsigned mask, double run) { steps_.push_back({mask, run}); }

    void expire(double t) {
        for (unsigned k = 0; k < 3; ++k) {
            Slot& s = slots_[k];
            const unsigned bit = 1u << k;
            switch (s.phase) {
                case Phase::Up:
                    break;
                case Phase::Down:
                    if (t - s.pressed >= delay_) release(s, bit, s.pressed + delay_);
                    break;
                case Phase::Held:
                    if (t - s.last > gap_) release(s, bit, s.last + gap_);
                    break;
                case Phase::Deciding:
                    if (t - s.last > gap_) {
                        // A second press: the first lasted from its arrival to this one
                        // (time stood still since), at least MIN_PRESS for the scan.
                        double lasted = s.last - s.pressed;
                        if (lasted < MIN_PRESS) add(held(), MIN_PRESS - lasted);
                        add(held() & ~bit, UP_TIME);
                        add(held(), 0);
                        s.phase = Phase::Down;
                        s.pressed = t;
                    }
                    break;
            }
        }
    }
    void release(Slot& s, unsigned bit, double at) {
        s.phase = Phase::Up;
        s.released = at;
        add(held() & ~bit, 0);
    }

    double delay_, gap_;
    std::array<Slot, 3> slots_{};
    std::vector<Step> steps_;
};

}  // namespace tools
