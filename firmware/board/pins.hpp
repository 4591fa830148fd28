// The board's pin map: every signal's port and pin, in one place for every driver.
#pragma once
#include <cstdint>

#include "hw/gpio.hpp"

// ---- GPIOA --------------------------------------------------------------------------
// PA0, TIM2_CH1_ETR: the tube's pulses, one falling edge per count (capture input and
// external clock alike).
inline constexpr hw::GpioPin<hw::GPIOA, 0> PIN_TUBE{};
// PA2: the pulse LED, lit while the pin is low.
inline constexpr hw::GpioPin<hw::GPIOA, 2> PIN_LED{};
// PA5, ADC12_IN5: the battery divider.
inline constexpr hw::GpioPin<hw::GPIOA, 5> PIN_BATTERY{};
inline constexpr std::uint32_t BATTERY_ADC_CHANNEL = 5;
// PA6, TIM3_CH1: the continuous 4 kHz square wave.
inline constexpr hw::GpioPin<hw::GPIOA, 6> PIN_SQUARE_WAVE{};
// PA7, TIM3_CH2: the piezo; the tone as alternate function, the pulse clicks through ODR.
inline constexpr hw::GpioPin<hw::GPIOA, 7> PIN_PIEZO{};

// ---- GPIOB --------------------------------------------------------------------------
// The keys pull their pins low; OK, NEXT and cancel are three adjacent pins.
inline constexpr hw::GpioPin<hw::GPIOB, 5> PIN_KEY_OK{};
inline constexpr hw::GpioPin<hw::GPIOB, 6> PIN_KEY_NEXT{};
inline constexpr hw::GpioPin<hw::GPIOB, 7> PIN_KEY_CANCEL{};
inline constexpr auto PINS_KEYS = hw::gpio_field(PIN_KEY_OK, PIN_KEY_CANCEL);
// The display's 4-bit bus: RS, R/W, E, and D4-D7 on four adjacent pins from D4 up.
inline constexpr hw::GpioPin<hw::GPIOB, 9> PIN_LCD_RS{};
inline constexpr hw::GpioPin<hw::GPIOB, 10> PIN_LCD_RW{};
inline constexpr hw::GpioPin<hw::GPIOB, 11> PIN_LCD_E{};
inline constexpr hw::GpioPin<hw::GPIOB, 12> PIN_LCD_D4{};
inline constexpr hw::GpioPin<hw::GPIOB, 15> PIN_LCD_D7{};
inline constexpr auto PINS_LCD_DATA = hw::gpio_field(PIN_LCD_D4, PIN_LCD_D7);

static_assert(PIN_KEY_NEXT.number == PIN_KEY_OK.number + 1 &&
                  PIN_KEY_CANCEL.number == PIN_KEY_OK.number + 2 &&
                  hw::same_port(PIN_KEY_OK, PIN_KEY_NEXT),
              "the key scan reads the three keys as one field");
static_assert(PIN_LCD_D7.number == PIN_LCD_D4.number + 3, "a nibble goes out in one write");
