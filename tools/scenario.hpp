// The scenario runner: a script of steps (power, crystals, tube, keys, waits, checks) run on
// the firmware image. The language is documented in README.md ("Scenarios") and is a public
// interface: extend it compatibly.
#pragma once
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine.hpp"

namespace tools {

// Exit statuses: every expectation held; an expectation failed (or the run met a fault
// the script did not expect, or a step could not be carried out); the script is bad.
inline constexpr int SCENARIO_OK = 0;
inline constexpr int SCENARIO_FAILED = 1;
inline constexpr int SCENARIO_BAD = 2;

class Runner;

// A scenario on an engine (main power off, as it comes): its steps, and the state they
// share (the crystals for the next power-on, the time `show` counts from, the last peek).
class Scenario {
  public:
    Scenario(bench::Engine& engine, std::ostream& out, std::ostream& err);
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    // Reads a whole script: a bad line is reported on `err` with its number, and nothing
    // of the script runs.
    bool load(std::istream& script, const std::string& script_name, std::ostream& err);
    // Runs the steps loaded: one of the exit statuses. JSON lines and failed expectations
    // go to `out`, diagnostics to `err`.
    int run();
    // Parses and runs one step now (a debugger's monitor command), its output to `out`;
    // false, with the reason in `error`, if the line is bad or the step could not be done,
    // and false with `error` empty if it is an expectation that failed (the report in `out`).
    bool step(const std::string& line, std::ostream& out, std::string& error);
    // What the `gdb` step does: serve a debugger; false when the run is to end there.
    void on_gdb(std::function<bool()> serve);
    // True when a `gdb` step ended the run.
    bool stopped() const;
    // How each step is written, one line each.
    static std::vector<std::string> step_names();

    struct Step {
        int line;
        std::function<void()> run;
    };

  private:
    std::ostream& out_;
    std::unique_ptr<Runner> runner_;
    std::vector<Step> steps_;
};

// Reads the whole script first (a bad line is reported with its number before anything
// runs), then runs it.
int run_scenario(bench::Engine& engine, std::istream& script, const std::string& script_name,
                 std::ostream& out, std::ostream& err);

}  // namespace tools
