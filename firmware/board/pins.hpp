// The board's pin map: every signal's port and pin, in one place for every driver.
#pragma once
#include <cstdint>

// ---- GPIOA --------------------------------------------------------------------------
// PA0, TIM2_CH1_ETR: the tube's pulses, one falling edge per count (capture input and
// external clock alike).
inline constexpr std::uint32_t PIN_TUBE = 0;
// PA2: the pulse LED, lit while the pin is low.
inline constexpr std::uint32_t PIN_LED = 2;
// PA5, ADC12_IN5: the battery divider.
inline constexpr std::uint32_t PIN_BATTERY = 5;
inline constexpr std::uint32_t BATTERY_ADC_CHANNEL = 5;
// PA6, TIM3_CH1: the continuous 4 kHz square wave.
inline constexpr std::uint32_t PIN_SQUARE_WAVE = 6;
// PA7, TIM3_CH2: the piezo; the tone as alternate function, the pulse clicks through ODR.
inline constexpr std::uint32_t PIN_PIEZO = 7;

// ---- GPIOB --------------------------------------------------------------------------
// The keys pull their pins low; OK, NEXT and cancel are three adjacent pins.
inline constexpr std::uint32_t PIN_KEY_OK = 5;
inline constexpr std::uint32_t PIN_KEY_NEXT = 6;
inline constexpr std::uint32_t PIN_KEY_CANCEL = 7;
// The display's 4-bit bus: RS, R/W, E, and D4-D7 on four adjacent pins from D4 up.
inline constexpr std::uint32_t PIN_LCD_RS = 9;
inline constexpr std::uint32_t PIN_LCD_RW = 10;
inline constexpr std::uint32_t PIN_LCD_E = 11;
inline constexpr std::uint32_t PIN_LCD_D4 = 12;
inline constexpr std::uint32_t PIN_LCD_D7 = 15;

static_assert(PIN_KEY_NEXT == PIN_KEY_OK + 1 && PIN_KEY_CANCEL == PIN_KEY_OK + 2,
              "the key scan reads the three keys as one field");
static_assert(PIN_LCD_D7 == PIN_LCD_D4 + 3, "a nibble goes out in one write");
