#include "tools/gdb.hpp"

#include <iostream>
#include <sstream>

#include "bench/gdb/engine_target.hpp"
#include "bench/gdb/server.hpp"
#include "tools/scenario.hpp"

namespace tools {

namespace {

class Debugger {
  public:
    Debugger(bench::Engine& engine, Scenario& scenario, const GdbOptions& options,
             std::ostream& err)
        : server_(options.listen, unsigned(options.port)),
          once_(options.once),
          target_(engine, [&scenario](const std::string& command, std::string& out) {
              return monitor(scenario, command, out);
          }) {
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
    static bool monitor(Scenario& scenario, const std::string& command, std::string& out) {
        if (command == "help") {
            out = "monitor commands are scenario steps:\n";
            for (const std::string& form : Scenario::step_names()) out += "  " + form + "\n";
            return true;
        }
        std::ostringstream text;
        std::string error;
        bool ok = scenario.step(command, text, error);
        out = text.str();
        if (!ok) out += "error: " + error + "\n";
        return ok;
    }

    bench::gdb::Server server_;
    bool once_;
    bench::gdb::EngineTarget target_;
};

}  // namespace

int run_gdb(bench::Engine& engine, const GdbOptions& options, std::ostream& out,
            std::ostream& err) {
    Scenario scenario(engine, out, err);
    Debugger debugger(engine, scenario, options, err);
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
    Debugger debugger(engine, scenario, options, err);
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
