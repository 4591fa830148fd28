#include "tools/bench_report.hpp"

#include <cstdio>
#include <ostream>

namespace tools {

namespace {

void image_sizes(bench::Engine& engine, Figures& f) {
    bench::ImageSizes s = engine.image().sizes();
    f.add("image.flash", s.flash, "bytes");
    f.add("image.static_ram", s.static_ram, "bytes");
    f.add("image.data", s.data, "bytes");
    f.add("image.bss", s.bss, "bytes");
    f.add("image.stack_room", s.stack_room, "bytes");
}

// The standard run: from power-on, 10 minutes of background (20 counts a minute, Poisson,
// fixed seed), then 1 minute at 100,000 counts a minute.
void standard_run(bench::Engine& engine, Figures& f) {
    sim::Board& board = engine.board();
    engine.power_on();
    board.tube.cpm(20, 1);
    engine.run_for(sim::seconds(600));
    add_profile_figures(engine.profile(), "background", f);

    engine.clear_profile();
    board.tube.cpm(100'000, 1);
    engine.run_for(sim::seconds(60));
    add_profile_figures(engine.profile(), "high_rate", f);
    f.add("faults", double(engine.faults().size() + board.faults().size()), "faults");
}

// The figure sources, in the order they run. Add new ones at the end.
const std::vector<FigureSource>& figure_sources() {
    static const std::vector<FigureSource> sources = {
        image_sizes,
        standard_run,
    };
    return sources;
}

}  // namespace

void add_profile_figures(const bench::Profile& p, const std::string& prefix, Figures& f) {
    auto name = [&](const std::string& n) { return prefix + "." + n; };
    f.add(name("sim_time"), sim::to_seconds(p.elapsed), "s", 1);
    f.add(name("awake"), 100.0 * p.awake_share(), "%", 3);
    f.add(name("instructions"), double(p.instructions), "instructions");
    for (const bench::HandlerProfile& h : p.handlers) {
        std::string hn = name(h.name);
        f.add(hn + ".count", double(h.entries), "calls");
        f.add(hn + ".instructions_mean", h.instructions_mean(), "instructions", 1);
        f.add(hn + ".instructions_max", double(h.instructions_max), "instructions");
        f.add(hn + ".cycles_mean", h.cycles_mean(), "cycles", 1);
        f.add(hn + ".cycles_max", double(h.cycles_max), "cycles");
    }
    f.add(name("preemptions"), double(p.preemptions), "entries");
    f.add(name("main_loop_passes"), double(p.passes), "passes");
    f.add(name("main_loop_pass_max"), double(p.longest_pass), "cycles");
    f.add(name("main_loop_pass_max_instructions"), double(p.longest_pass_instructions),
          "instructions");
    f.add(name("stack_used"), p.stack_used, "bytes");
    f.add(name("watchdog_gap_max"), double(p.longest_refresh_gap) / 8000.0, "ms", 3);
    f.add(name("watchdog_resets"), p.watchdog_resets, "resets");
    f.add(name("speed"), p.speed(), "sim-s/s", 1);
}

int run_bench(bench::Engine& engine, std::ostream& out) {
    Figures figures;
    for (FigureSource source : figure_sources()) {
        std::size_t first = figures.list().size();
        source(engine, figures);
        for (std::size_t i = first; i < figures.list().size(); ++i) {
            const Figure& fig = figures.list()[i];
            char value[64];
            std::snprintf(value, sizeof value, "%.*f", fig.decimals, fig.value);
            out << fig.name << ": " << value << " " << fig.unit << "\n";
        }
        out.flush();
    }
    return 0;
}

}  // namespace tools
