// Placeholder until the interactive front end lands; delete this file with it.
#include <cstdio>

#include "tools/frontend.hpp"

namespace tools {

int run_frontend(bench::Engine&, const FrontendOptions&) {
    std::fprintf(stderr,
                 "vemlik-sim: the interactive front end is not built yet; run a scenario with "
                 "--script FILE (or - for standard input), or the bench with --bench\n");
    return 2;
}

}  // namespace tools
