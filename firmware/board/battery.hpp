// Battery monitor: ADC1 channel 5 on PA5, sampled every 30 s.
#pragma once
#include <cstdint>

void adc_init();
void adc_start();
std::int32_t adc_result();
void battery_job();
