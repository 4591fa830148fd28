#include <cstdint>

#include "startup/startup.hpp"

// Laid out by the linker script: the initialised-data image in flash right after the code,
// its place at the start of RAM, and the zero-initialised variables after it.
extern "C" std::uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];

extern "C" void reset_handler() {
    const std::uint32_t* src = _sidata;
    for (std::uint32_t* dst = _sdata; dst < _edata;) *dst++ = *src++;
    for (std::uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
    main();
    for (;;) {
    }
}

// Every exception without a handler of its own ends here. Once the watchdog runs, it
// resets the device; before that, the device stays stopped until power is removed.
extern "C" void fault_handler() {
    for (;;) {
    }
}
