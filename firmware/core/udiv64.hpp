// Division of a 64-bit value by a small divisor in 32-bit steps: the core divides 32 bits by
// 32 in one instruction, while a 64-bit division would pull in a library routine.
#pragma once
#include <cstdint>

struct Udiv64 {
    std::uint64_t quot;
    std::uint32_t rem;
};

// n / d and n % d for 1 <= d < 2^16. Long division with the high word as the first digit and
// the low word's two halves as the next: each later step divides the remainder so far (below
// d < 2^16) followed by 16 more bits, which fits 32 bits and gives a quotient digit below
// 2^16, so every step is exact.
constexpr Udiv64 udiv64_small(std::uint64_t n, std::uint32_t d) {
    std::uint32_t high = static_cast<std::uint32_t>(n >> 32);
    std::uint32_t low = static_cast<std::uint32_t>(n);
    std::uint32_t q2 = high / d;
    std::uint32_t r = high % d;
    std::uint32_t x = (r << 16) | (low >> 16);
    std::uint32_t q1 = x / d;
    r = x % d;
    x = (r << 16) | (low & 0xFFFFu);
    std::uint32_t q0 = x / d;
    r = x % d;
    return {(std::uint64_t(q2) << 32) | (q1 << 16) | q0, r};
}
