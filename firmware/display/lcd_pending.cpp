// Placeholder until the display driver lands; delete this file with it.
#include "display/lcd.hpp"

void lcd_init() {}
void lcd_command(std::uint8_t) {}
void lcd_putc(std::uint8_t) {}
void lcd_spaces(std::uint8_t) {}
void lcd_goto(std::uint8_t, std::uint8_t) {}
void lcd_clear() {}
void lcd_write(std::uint8_t, std::uint8_t) {}
void lcd_wait_ready() {}
