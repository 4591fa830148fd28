// Key input: OK on PB5, NEXT on PB6, cancel on PB7, scanned every sixth tick.
#pragma once
#include <cstdint>

inline constexpr std::uint8_t KEY_OK = 1;
inline constexpr std::uint8_t KEY_NEXT = 2;
inline constexpr std::uint8_t KEY_CANCEL = 4;
inline constexpr std::uint8_t KEY_REPEAT = 0x80;

void keys_init();
void keys_tick();
std::uint8_t keys_take_event();
