// The virtual device's debugger port: GDB's remote protocol on the image engine, with the
// scenario steps as `monitor` commands.
#pragma once
#include <iosfwd>
#include <string>

#include "bench/engine.hpp"

namespace tools {

struct GdbOptions {
    int port = -1;                     // -1: no debugger port; 0: any free port
    std::string listen = "127.0.0.1";  // the address bound
    bool once = false;                 // exit when the first debugger goes
    double speed = 0;                  // while running: simulated s per real s (0: flat out)
};

// Without a script: the board powers on and waits, halted, for a debugger; serves one
// after another (or one, with `once`) until a debugger kills the target.
int run_gdb(bench::Engine& engine, const GdbOptions& options, std::ostream& out, std::ostream& err);

// A script whose `gdb` step (or, without one, its end) serves a debugger; a debugger that
// detaches lets the script go on, one that kills the target ends it.
int run_scenario_gdb(bench::Engine& engine, std::istream& script, const std::string& name,
                     const GdbOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tools
