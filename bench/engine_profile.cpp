// What the device spent: the profile kept as the engine runs, and its JSON form.
#include "bench/engine_core.hpp"

#include <algorithm>
#include <cmath>

namespace bench {

Profile Engine::Core::profile() const {
    Profile p;
    p.elapsed = cycles - profile_start;
    p.powered = powered_acc + (state != State::Off ? cycles - power_mark : 0);
    p.asleep = asleep_acc;
    p.instructions = instructions;
    p.handlers = handlers;
    p.preemptions = preemptions;
    p.longest_pass = longest_pass;
    p.longest_pass_instructions = longest_pass_instructions;
    if (in_pass && cycles - pass_start > p.longest_pass) {  // a pass still going (stuck?)
        p.longest_pass = cycles - pass_start;
        p.longest_pass_instructions = instructions - pass_start_instructions;
    }
    p.passes = passes;
    std::uint32_t low = stack_lowest();
    p.stack_lowest = low;
    p.stack_used = image->initial_sp() > low ? image->initial_sp() - low : 0;
    p.stack_overflow = low <= image->static_end();
    p.longest_refresh_gap = longest_gap;
    p.watchdog_resets = board.resets(sim::ResetCause::Watchdog) - resets_base;
    p.wall_seconds = wall_seconds;
    return p;
}

void Engine::Core::clear_profile() {
    profile_start = cycles;
    power_mark = cycles;
    powered_acc = asleep_acc = 0;
    instructions = preemptions = 0;
    for (HandlerProfile& h : handlers) {
        h.entries = h.returns = h.instructions = h.instructions_max = h.cycles = h.cycles_max = 0;
    }
    in_pass = false;
    longest_pass = 0;
    longest_pass_instructions = passes = 0;
    longest_gap = 0;
    resets_base = board.resets(sim::ResetCause::Watchdog);
    wall_seconds = 0;
    // What lies below the stack pointer is free: paint it again.
    lowest_frame = 0xFFFF'FFFF;
    if (state != State::Off) {
        std::uint32_t sp = reg(UC_ARM_REG_SP);
        if (in_sram(sp, 0) && sp > image->static_end()) paint(image->static_end(), sp);
    }
}

// ---- the profile as JSON ----------------------------------------------------------------

nlohmann::json to_json(const Profile& p) {
    // Rounded to `per` parts of a unit, so that the numbers print short.
    auto round = [](double v, double per) { return std::round(v * per) / per; };
    nlohmann::json j;
    j["t_ms"] = round(double(p.elapsed) / 8000.0, 1000);
    j["powered_ms"] = round(double(p.powered) / 8000.0, 1000);
    j["awake_share"] = round(p.awake_share(), 1e6);
    j["instructions"] = p.instructions;
    nlohmann::json hs = nlohmann::json::object();
    for (const HandlerProfile& h : p.handlers) {
        hs[h.name] = {{"exceptions", h.exceptions},
                      {"count", h.entries},
                      {"instructions_mean", round(h.instructions_mean(), 100)},
                      {"instructions_max", h.instructions_max},
                      {"cycles_mean", round(h.cycles_mean(), 100)},
                      {"cycles_max", h.cycles_max}};
    }
    j["handlers"] = hs;
    j["preemptions"] = p.preemptions;
    j["main_loop_passes"] = p.passes;
    j["main_loop_pass_max_cycles"] = p.longest_pass;
    j["main_loop_pass_max_instructions"] = p.longest_pass_instructions;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", p.stack_lowest);
    j["stack_lowest"] = buf;
    j["stack_used"] = p.stack_used;
    j["stack_overflow"] = p.stack_overflow;
    j["watchdog_gap_max_ms"] = round(double(p.longest_refresh_gap) / 8000.0, 1000);
    j["watchdog_resets"] = p.watchdog_resets;
    j["speed"] = round(p.speed(), 10);
    return j;
}

}  // namespace bench
