// Reset and fault handlers, and the start-up sequence.
#pragma once

extern "C" [[noreturn]] void reset_handler();
extern "C" [[noreturn]] void fault_handler();
int main();
