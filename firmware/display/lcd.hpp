// HD44780 character display, 8 x 2, on a 4-bit bus: RS PB9, R/W PB10, E PB11, D4-D7 PB12-PB15.
#pragma once
#include <cstdint>

inline constexpr std::uint8_t LCD_FUNCTION_SET_4BIT_2LINE = 0x28;
inline constexpr std::uint8_t LCD_ENTRY_INCREMENT = 0x06;
inline constexpr std::uint8_t LCD_DISPLAY_ON = 0x0C;
inline constexpr std::uint8_t LCD_DISPLAY_ON_CURSOR_BLINK = 0x0F;
inline constexpr std::uint8_t LCD_CLEAR = 0x01;
inline constexpr std::uint8_t LCD_HOME = 0x02;
inline constexpr std::uint8_t LCD_SHIFT_LEFT = 0x1A;
inline constexpr std::uint8_t LCD_SET_DDRAM = 0x80;

void lcd_init();
void lcd_command(std::uint8_t cmd);
void lcd_putc(std::uint8_t ch);
void lcd_spaces(std::uint8_t n);
void lcd_goto(std::uint8_t column, std::uint8_t row);
void lcd_clear();
void lcd_write(std::uint8_t value, std::uint8_t is_command);
void lcd_wait_ready();

// Called after a busy-flag poll that ran out of tries: no display answers. Each such poll is
// bounded, so the device still makes progress. Defined by the layer that owns the watchdog,
// which keeps it from resetting a meter that can measure and alarm without its display.
void lcd_no_answer();
