// The meter's accuracy and response, measured on the image: per integration mode and true
// rate, the readings the device shows on a Poisson source (with and without the tube's dead
// time), and the response to a step of the rate. Writes CSV and JSON for the charts.
#pragma once
#include <ostream>
#include <string>

namespace tools {

struct CharacteriseOptions {
    std::string image_path;
    std::string out_dir;    // created if missing
    unsigned threads = 0;   // 0: one per core
    bool terminal = false;  // the log is a terminal: progress as one line rewritten
};

// Returns 0 on success, 1 if a run met faults or could not be carried out.
int run_characterise(const CharacteriseOptions& options, std::ostream& log);

}  // namespace tools
