// Pulse acquisition: TIM2 time-stamps tube pulses into a ring, or counts them in 40 s windows.
#pragma once
#include <cstdint>

#include "core/device_state.hpp"  // the integration modes INTEG_NONE..INTEG_LONG

inline constexpr unsigned PULSE_RING_SLOTS = 440;
inline constexpr unsigned RING_SPARE = 40;  // slots beyond the window
inline constexpr std::uint16_t COUNT_WINDOW_TICKS = 4000;
inline constexpr std::uint16_t LED_ON_TICKS = 6;

// Written by the TIM2 and SysTick handlers, read by the foreground with single loads.
extern volatile std::uint32_t pulse_ring[PULSE_RING_SLOTS];
extern volatile std::uint32_t count_result;
// Plain variables, so that the handlers, which nothing of lower priority changes them under,
// keep them in registers without the re-reads and widenings of volatile ones. The foreground
// reaches them only through meas_load_once and meas_store_once, single volatile accesses.
extern std::uint16_t ring_window;
extern std::uint16_t ring_pos;
extern std::uint16_t overflow_count;
extern std::uint16_t count_window_ticks;
extern std::uint16_t led_ticks;

template <typename T>
inline T meas_load_once(const T& v) {
    return *static_cast<const volatile T*>(&v);
}

template <typename T>
inline void meas_store_once(T& v, T value) {
    *static_cast<volatile T*>(&v) = value;
}

void pulse_input_init();
void meas_set_mode(std::uint32_t mode);
extern "C" void tim2_isr();
void meas_tick();
// The running count: the overflows counted so far above TIM2's counter, in every mode.
std::uint32_t pulse_live_count();
