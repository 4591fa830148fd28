// Key input: OK on PB5, NEXT on PB6, cancel on PB7, scanned every sixth tick.
#pragma once
#include <cstdint>

inline constexpr std::uint8_t KEY_OK = 1;
inline constexpr std::uint8_t KEY_NEXT = 2;
inline constexpr std::uint8_t KEY_CANCEL = 4;
inline constexpr std::uint8_t KEY_REPEAT = 0x80;

// The one byte shared with the tick: posted by keys_tick, taken by keys_take_event, both
// with exclusive accesses.
extern volatile std::uint8_t key_mailbox;

void keys_init();
void keys_tick();
std::uint8_t keys_take_event();
