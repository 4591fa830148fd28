// The sounder: TIM3 channel 1 square wave on PA6, channel 2 tone on PA7.
#pragma once
#include <cstdint>

extern volatile std::uint8_t beeper_on;
extern volatile std::uint16_t beeper_countdown;

void beeper_init();
void beeper_set(std::uint8_t on);
void beeper_tick();
