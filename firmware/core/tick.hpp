// The 10 ms tick: SysTick interrupts since reset, read by every layer that keeps time in ticks.
#pragma once
#include <cstdint>

// Written by systick_isr only; read elsewhere with single 32-bit loads.
extern volatile std::uint32_t tick_count;
