// Target side of the CPU seam: the instructions themselves.
#pragma once
#include <cstdint>

namespace cpu {

[[gnu::always_inline]] inline void nop() {
    asm volatile("nop");
}

// Sleep until an interrupt is pending.
[[gnu::always_inline]] inline void wfi() {
    asm volatile("wfi" ::: "memory");
}

[[gnu::always_inline]] inline std::uint8_t ldrexb(volatile std::uint8_t* addr) {
    std::uint32_t value;
    asm volatile("ldrexb %0, [%1]" : "=r"(value) : "r"(addr) : "memory");
    return static_cast<std::uint8_t>(value);
}

// 0 when the store was done, 1 when the reservation was lost.
[[gnu::always_inline]] inline std::uint32_t strexb(std::uint8_t value,
                                                   volatile std::uint8_t* addr) {
    std::uint32_t failed;
    asm volatile("strexb %0, %2, [%1]" : "=&r"(failed) : "r"(addr), "r"(value) : "memory");
    return failed;
}

// A counted busy loop of count + 1 passes (no-operation, decrement, branch while no
// borrow), which the compiler cannot remove: the display's fixed waits.
[[gnu::always_inline]] inline void spin(std::uint32_t count) {
    asm volatile(
        "1: nop\n"
        "   subs %0, %0, #1\n"
        "   bcs 1b\n"
        : "+r"(count)
        :
        : "cc");
}

}  // namespace cpu
