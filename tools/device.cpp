#include "tools/device.hpp"

#include <cmath>
#include <cstdio>

namespace tools {

using nlohmann::json;
using sim::Cycles;

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Device::Device(bench::Engine& engine)
    : engine_(engine), board_(engine.board()), pending_(engine.board().settings) {}

void Device::set_observer(std::function<bool()> observer, Cycles every) {
    observer_ = std::move(observer);
    observe_every_ = every;
}

void Device::run_for(Cycles d) {
    if (!observer_ || observe_every_ == 0) {
        engine_.run_for(d);
        return;
    }
    while (d > 0) {
        const Cycles slice = std::min(d, observe_every_);
        engine_.run_for(slice);
        d -= slice;
        if (!observer_()) return;
    }
}

void Device::apply(const Command& c) {
    std::visit(Overloaded{
                   // A crystal counts from the next power-on: the oscillator is what the
                   // core finds when it starts.
                   [&](const cmd::Crystal& x) {
                       (x.lse ? pending_.lse_fitted : pending_.hse_fitted) = x.fitted;
                   },
                   // A module plugged in or pulled out is so at once.
                   [&](const cmd::Display& x) {
                       pending_.display_fitted = x.fitted;
                       board_.lcd.set_fitted(x.fitted);
                   },
                   [&](const cmd::BackupLost&) { board_.backup.lose_backup(); },
                   [&](const cmd::SetBkp& x) { board_.backup.set_bkp(x.n, x.value); },
                   [&](const cmd::SetRtc& x) { board_.backup.set_rtc_counter(x.seconds); },
                   [&](const cmd::Power& x) {
                       if (!x.on) {
                           engine_.power_off();
                           return;
                       }
                       if (engine_.powered()) return;
                       board_.settings.hse_fitted = pending_.hse_fitted;
                       board_.settings.lse_fitted = pending_.lse_fitted;
                       board_.piezo.clear_clicks();  // clicks are counted from power-on
                       engine_.power_on();
                   },
                   [&](const cmd::Reset&) { engine_.reset(); },
                   [&](const cmd::TubeOff&) { board_.tube.off(); },
                   [&](const cmd::TubeEvery& x) { board_.tube.every(x.period); },
                   [&](const cmd::TubeCpm& x) { board_.tube.cpm(x.cpm, x.seed); },
                   [&](const cmd::TubeBurst& x) { board_.tube.burst(x.count, x.every); },
                   [&](const cmd::TubeDeadtime& x) { board_.tube.deadtime(x.deadtime); },
                   [&](const cmd::Battery& x) { board_.battery.set_counts(x.counts); },
                   [&](const cmd::Press& x) {
                       board_.keys.hold(x.keys);
                       run_for(x.hold);
                       board_.keys.release();
                       run_for(sim::ms(100));
                   },
                   [&](const cmd::Hold& x) { board_.keys.hold(x.keys); },
                   [&](const cmd::Release&) { board_.keys.release(); },
                   [&](const cmd::Wait& x) { run_for(x.duration); },
                   [&](const cmd::Poke& x) { engine_.poke(x.name, x.value); },
               },
               c);
}

const char* cursor_name(sim::CursorMode mode) {
    switch (mode) {
        case sim::CursorMode::Off:
            return "off";
        case sim::CursorMode::On:
            return "on";
        case sim::CursorMode::Blink:
            return "blink";
    }
    return "off";
}

std::size_t Device::fault_count() const {
    return board_.faults().size() + engine_.faults().size();
}

json Device::show(Cycles since) const {
    json j;
    double t = double(engine_.now() - since) / 8000.0;
    double ms = std::round(t * 1000.0) / 1000.0;
    if (ms == std::floor(ms))
        j["t_ms"] = static_cast<std::uint64_t>(ms);
    else
        j["t_ms"] = ms;
    j["row1"] = board_.lcd.row(0);
    j["row2"] = board_.lcd.row(1);
    j["mem1"] = board_.lcd.memory(0);
    j["mem2"] = board_.lcd.memory(1);
    j["cursor"] = cursor_name(board_.lcd.cursor());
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

std::string Device::status() const {
    std::string s;
    if (engine_.state() == bench::Engine::State::Lockup) s = "The core is locked up.";
    const auto& faults = engine_.faults();
    if (!faults.empty()) {
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", sim::to_seconds(faults.back().at));
        s += std::string(s.empty() ? "" : " ") + "Core faults: " + std::to_string(faults.size()) +
             ", the last at " + at + " s: " + faults.back().what;
    }
    const auto& board_faults = board_.faults();
    if (!board_faults.empty())
        s += std::string(s.empty() ? "" : "  ") + "Board: " + board_faults.back();
    return s;
}

}  // namespace tools
