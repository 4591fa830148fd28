// The vector table: 67 words at the start of flash, naming every handler.
#pragma once
#include <array>
#include <cstdint>

// One word of the table: a handler, or a plain value (initial stack pointer, boot word).
union Vector {
    void (*handler)();
    std::uintptr_t word;
};

inline constexpr unsigned VECTOR_COUNT = 67;
extern const std::array<Vector, VECTOR_COUNT> vector_table;
