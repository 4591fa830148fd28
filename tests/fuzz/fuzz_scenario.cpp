// Fuzz target: the scenario language, read through the runner's public entry point on the
// firmware image (names are looked up in it as a script is read). Every input gets a last
// line no reader accepts, so that nothing of it ever runs: what is fuzzed is the reading
// of the lines before it, which must end in a clean "bad script" and nothing else.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench/engine.hpp"
#include "sim/board/board.hpp"
#include "tools/scenario.hpp"

namespace {

bench::Engine& engine() {
    static sim::Board board;
    static bench::Engine e(board, FUZZ_FIRMWARE_ELF);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string script(reinterpret_cast<const char*>(data), size);
    script += "\n\x7f-the-end-of-a-fuzzed-script\n";
    std::istringstream in(script);
    std::ostringstream out, err;
    int status = tools::run_scenario(engine(), in, "fuzz", out, err);
    // Anything else means a step ran, or the reader let a bad line through.
    if (status != tools::SCENARIO_BAD || !out.str().empty() || err.str().empty()) std::abort();
    return 0;
}
