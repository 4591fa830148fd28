// Placeholder until the sounder lands; delete this file with it.
#include "board/beeper.hpp"

volatile std::uint8_t beeper_on;
volatile std::uint16_t beeper_countdown;
void beeper_init() {}
void beeper_set(std::uint8_t) {}
void beeper_tick() {}
