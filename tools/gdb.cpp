#include "tools/gdb.hpp"

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "bench/gdb/engine_target.hpp"
#include "bench/gdb/server.hpp"
#include "tools/scenario.hpp"

namespace tools {

namespace {

class Debugger {
  public:
    Debugger(bench::Engine& engine, Scenario& scenario, const GdbOptions& options,
             std::ostream& err, bool scripted)
        : server_(options.listen, unsigned(options.port)),
          once_(options.once),
          target_(engine,
                  [&scenario, scripted, this](const std::string& command, std::string& out) {
                      return monitor(scenario, command, out, scripted);
                  }) {
        target_.set_speed(options.speed);
        err << "vemlik-sim: gdb: listening on " << server_.address() << ":" << server_.port()
            << " (target remote :" << server_.port() << ")" << std::endl;
    }

    // Serves debuggers until one detaches (true: go on) or the run is to end (false).
    bool serve(bool detach_goes_on) {
        for (;;) {
            bench::gdb::Session::End end = server_.serve(target_);
            if (end == bench::gdb::Session::End::Killed) return false;
            if (end == bench::gdb::Session::End::Detached && detach_goes_on) return true;
            if (once_) return false;
        }
    }

  private:
    // The commands a probe's server (OpenOCD) takes, as the bench has them: the core stands
    // halted while a debugger holds it, and runs when the debugger continues.
    struct Alias {
        const char* command;
        const char* step;  // the scenario step it is, or nullptr
        const char* note;
    };
    static constexpr Alias ALIASES[] = {
        {"reset halt", "reset", "reset: halted at the reset vector\n"},
        {"reset init", "reset", "reset: halted at the reset vector\n"},
        {"reset run", "reset", "reset: runs from the reset vector at the next continue\n"},
        {"halt", nullptr, "halted (the board stands still while a debugger holds it)\n"},
        {"resume", nullptr, "the board runs when the debugger continues (continue)\n"},
    };

    bool monitor(Scenario& scenario, const std::string& command, std::string& out, bool scripted) {
        std::istringstream in(command);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        std::string line;
        for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
        if (line == "help") {
            out = "monitor commands are scenario steps:\n";
            for (const std::string& form : Scenario::step_names()) out += "  " + form + "\n";
            out +=
                "and:\n  speed X (simulated seconds per real second while running; max: "
                "flat out)\n";
            for (const Alias& a : ALIASES) out += std::string("  ") + a.command + "\n";
            return true;
        }
        if (line == "gdb") {
            out = scripted ? "gdb: this debugger is attached; detach to let the scenario go on\n"
                           : "gdb: this debugger is attached\n";
            return true;
        }
        if (words.size() == 2 && words[0] == "speed") return speed(words[1], out);
        for (const Alias& a : ALIASES) {
            if (line != a.command) continue;
            if (a.step && !step(scenario, a.step, out)) return false;
            out += a.note;
            return true;
        }
        return step(scenario, command, out);
    }

    static bool step(Scenario& scenario, const std::string& command, std::string& out) {
        std::ostringstream text;
        std::string error;
        bool ok = scenario.step(command, text, error);
        out += text.str();
        if (!ok && !error.empty()) out += "error: " + error + "\n";
        return ok;
    }

    bool speed(const std::string& value, std::string& out) {
        double x = 0;
        if (value == "max") {
            target_.set_speed(0);
            out = "speed: flat out\n";
            return true;
        }
        char* end = nullptr;
        x = std::strtod(value.c_str(), &end);
        if (end == value.c_str() || *end || !(x > 0) || x > 1e6) {
            out = "error: write it as: speed X (above 0, at most 1000000) or speed max\n";
            return false;
        }
        target_.set_speed(x);
        out = "speed: " + value + " simulated seconds per real second\n";
        return true;
    }

    bench::gdb::Server server_;
    bool once_;
    bench::gdb::EngineTarget target_;
};

}  // namespace

int run_gdb(bench::Engine& engine, const GdbOptions& options, std::ostream& out,
            std::ostream& err) {
    Scenario scenario(engine, out, err);
    Debugger debugger(engine, scenario, options, err, false);
    std::string error;
    std::ostringstream ignored;
    scenario.step("power on", ignored, error);
    debugger.serve(false);
    return SCENARIO_OK;
}

int run_scenario_gdb(bench::Engine& engine, std::istream& script, const std::string& name,
                     const GdbOptions& options, std::ostream& out, std::ostream& err) {
    Scenario scenario(engine, out, err);
    if (!scenario.load(script, name, err)) return SCENARIO_BAD;
    Debugger debugger(engine, scenario, options, err, true);
    bool served = false;
    scenario.on_gdb([&] {
        served = true;
        return debugger.serve(true);
    });
    int status = scenario.run();
    if (!served && !scenario.stopped()) debugger.serve(false);
    return status;
}

}  // namespace tools
