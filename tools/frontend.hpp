// The interactive front end of the virtual device: the display, the LED and the sounder in
// the terminal, the keys from the keyboard. vemlik-sim starts it when no script is given.
#pragma once
#include <string>

#include "bench/engine.hpp"

namespace tools {

struct FrontendOptions {
    std::string image_path;  // the image the engine runs, for the title
};

// Takes the engine with main power off (as every run starts) and runs until the user quits.
// Returns the process's exit status.
int run_frontend(bench::Engine& engine, const FrontendOptions& options);

}  // namespace tools
