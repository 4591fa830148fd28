// Formatted text on the display. (Placeholder until the formatter lands.)
#pragma once
#include <cstdint>

#include "display/lcd.hpp"

template <typename... Args>
std::int32_t lcd_printf(const char* format, Args...) {
    std::int32_t n = 0;
    for (; *format; ++format, ++n) lcd_putc(static_cast<std::uint8_t>(*format));
    return n;
}
