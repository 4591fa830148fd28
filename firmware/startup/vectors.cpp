#include "startup/vectors.hpp"

#include <utility>

#include "board/board.hpp"
#include "measure/pulse.hpp"
#include "startup/main_loop.hpp"
#include "startup/startup.hpp"

namespace {
constexpr std::uintptr_t INITIAL_SP = 0x2000'1800;  // top of the 6 KB of RAM in use
// Ends the medium-density start-up table (boot from SRAM jumps through it).
constexpr std::uintptr_t BOOT_RAM_WORD = 0xF108'F85F;
constexpr unsigned SYSTICK_VECTOR = 15;
constexpr unsigned TIM2_VECTOR = 16 + TIM2_IRQ;  // peripheral interrupts follow the core's 16

constexpr bool reserved(unsigned word) {
    return (word >= 7 && word <= 10) || word == 13 || (word >= 59 && word <= 65);
}

constexpr Vector entry(unsigned word) {
    if (word == 0) return {.word = INITIAL_SP};
    if (word == 1) return {.handler = reset_handler};
    if (word == SYSTICK_VECTOR) return {.handler = systick_isr};
    if (word == TIM2_VECTOR) return {.handler = tim2_isr};
    if (word == VECTOR_COUNT - 1) return {.word = BOOT_RAM_WORD};
    if (reserved(word)) return {.word = 0};
    return {.handler = fault_handler};
}

template <std::size_t... I>
constexpr std::array<Vector, sizeof...(I)> make_table(std::index_sequence<I...>) {
    return {entry(I)...};
}
}  // namespace

[[gnu::section(".isr_vector"), gnu::used]] constinit const std::array<Vector, VECTOR_COUNT>
    vector_table = make_table(std::make_index_sequence<VECTOR_COUNT>{});
static_assert(sizeof(void*) != 4 || sizeof(vector_table) == 0x10C, "67 words on the core");
