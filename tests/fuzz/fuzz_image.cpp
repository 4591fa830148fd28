// Fuzz target: the image loader (ELF headers, segments, sections, symbols, DWARF) and the
// look-up of variables by name in what it loaded. A bad file must end in bench::Error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The loader reads a file (libdw opens it again by name): one per process.
    static const std::string path = "/tmp/vemlik-fuzz-image-" + std::to_string(::getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    try {
        bench::Image image(path);
        (void)image.sizes();
        (void)image.initial_sp();
        (void)image.flash_word(bench::FLASH_BASE + 4);
        for (const char* name : {"tick_count", "dev_state.alarm_state", "pulse_ring[3]", "a.b[2].c",
                                 "results[1]", "s.x", "arr[0][1]"}) {
            try {
                (void)image.resolve(name);
            } catch (const bench::Error&) {
            }
        }
        std::size_t n = 0;
        for (const bench::Symbol& s : image.symbols()) {
            if (++n > 64) break;
            (void)image.function_at(s.address);
            try {
                (void)image.resolve(s.name);
            } catch (const bench::Error&) {
            }
        }
    } catch (const bench::Error&) {
    }
    return 0;
}
