// Battery monitor: ADC1 channel 5 on PA5. Every 30 s the mean of ten conversions is scaled
// to 0..2465 and stored in dev_state.battery (-1 until the first measurement is complete).
#pragma once
#include <cstdint>

// Once at start-up: clocks, PA5 analog, single conversion of channel 5, calibration.
void adc_init();
// Starts one conversion of the regular sequence.
void adc_start();
// The converted value once EOC is set (reading it clears EOC); -1 while none has finished.
std::int32_t adc_result();
// One step of the sampler per main-loop pass; it never waits.
void battery_job();
