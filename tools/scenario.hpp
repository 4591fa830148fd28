// The scenario runner: a script of steps (power, crystals, tube, keys, waits, checks) run on
// the firmware image. The language is documented in README.md ("Scenarios") and is a public
// interface: extend it compatibly.
#pragma once
#include <iosfwd>
#include <string>

#include "bench/engine.hpp"

namespace tools {

// Exit statuses: every expectation held; an expectation failed (or the run met a fault
// the script did not expect, or a step could not be carried out); the script is bad.
inline constexpr int SCENARIO_OK = 0;
inline constexpr int SCENARIO_FAILED = 1;
inline constexpr int SCENARIO_BAD = 2;

// Reads the whole script first: a bad line is reported with its number before anything
// runs. Then runs it on the engine (main power off, as it comes). JSON lines and failed
// expectations go to `out`, diagnostics to `err`.
int run_scenario(bench::Engine& engine, std::istream& script, const std::string& script_name,
                 std::ostream& out, std::ostream& err);

}  // namespace tools
