// Power cuts at every cycle of every save to the backup domain: the settings word, a new
// maximum, the maximum's reset, the first start-up's defaults. For each cut, the image is
// powered on again and what it loads is compared with the values before and after the save.
#pragma once
#include <ostream>
#include <string>

namespace tools {

// Prints the table (save, cuts, outcomes). Returns 0 when every single-register save and
// the defaults load the old or the new values, 1 otherwise. A maximum record torn between
// its four registers is reported as the format's known limit, not as a failure.
int run_powercut(const std::string& image_path, std::ostream& out);

}  // namespace tools
