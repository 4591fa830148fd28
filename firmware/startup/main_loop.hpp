// The foreground loop and the tick handler: the schedule that names every module's jobs.
#pragma once
#include <cstdint>

#include "core/tick.hpp"

extern std::uint32_t last_dose_tick;
extern std::uint32_t last_max_tick;
extern std::uint32_t last_draw_tick;

inline constexpr std::uint32_t DOSE_PERIOD_TICKS = 6000;
inline constexpr std::uint32_t MAX_PERIOD_TICKS = 500;
inline constexpr std::uint32_t DRAW_PERIOD_TICKS = 25;

extern "C" void systick_isr();
// One pass of the foreground loop, without the final sleep.
void main_loop_pass();
[[noreturn]] void main_loop();
