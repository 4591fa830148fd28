#include "display/format.hpp"

namespace {
// The digits of one 32-bit number: up to 10 decimal digits, a sign and the NUL.
constexpr std::uint32_t NUMBER_BUFFER = 12;

std::int32_t fmt_convert(const FmtPiece& conv, FmtWord arg) {
    const std::uint32_t number = static_cast<std::uint32_t>(arg);
    switch (conv.ch) {
        case 's': {
            const char* text = reinterpret_cast<const char*>(arg);
            return fmt_string(text ? text : "(null)", conv.width, conv.flags);
        }
        case 'c': {
            const char text[2] = {static_cast<char>(number & 0xFFu), '\0'};
            return fmt_string(text, conv.width, conv.flags);
        }
        case 'd':
            return fmt_integer(number, 10, true, conv.width, conv.flags, 'a');
        case 'u':
            return fmt_integer(number, 10, false, conv.width, conv.flags, 'a');
        case 'x':
            return fmt_integer(number, 16, false, conv.width, conv.flags, 'a');
        default:
            return fmt_integer(number, 16, false, conv.width, conv.flags, 'A');
    }
}
}  // namespace

std::int32_t fmt_string(const char* text, std::uint32_t width, std::uint32_t flags) {
    std::uint32_t length = 0;
    while (text[length] != '\0') ++length;
    const std::uint32_t fill = width > length ? width - length : 0;
    const std::uint8_t fill_char = (flags & FMT_ZERO) ? '0' : ' ';
    if (!(flags & FMT_LEFT))
        for (std::uint32_t i = 0; i < fill; ++i) lcd_putc(fill_char);
    for (const char* p = text; *p != '\0'; ++p) lcd_putc(static_cast<std::uint8_t>(*p));
    if (flags & FMT_LEFT)
        for (std::uint32_t i = 0; i < fill; ++i) lcd_putc(fill_char);
    return static_cast<std::int32_t>(length + fill);
}

std::int32_t fmt_integer(std::uint32_t value, std::uint32_t base, bool is_signed,
                         std::uint32_t width, std::uint32_t flags, char letter_base) {
    if (value == 0) return fmt_string("0", width, flags);
    bool negative = false;
    if (is_signed && base == 10 && static_cast<std::int32_t>(value) < 0) {
        negative = true;
        value = 0u - value;
    }
    char digits[NUMBER_BUFFER];
    char* p = digits + NUMBER_BUFFER - 1;
    *p = '\0';
    while (value != 0) {
        // cppcheck-suppress zerodivcond ; base is 10 or 16, never the value tested
        const std::uint32_t digit = value % base;
        value /= base;
        *--p = static_cast<char>(digit > 9 ? letter_base + char(digit - 10) : '0' + char(digit));
    }
    std::int32_t sign = 0;
    if (negative) {
        if (width > 0 && (flags & FMT_ZERO)) {
            // Zero fill goes between the sign and the digits.
            lcd_putc('-');
            --width;
            sign = 1;
        } else {
            *--p = '-';
        }
    }
    return fmt_string(p, width, flags) + sign;
}

std::int32_t lcd_vprintf(const char* format, const FmtWord* args, std::uint32_t count) {
    std::int32_t printed = 0;
    std::uint32_t taken = 0;
    FmtPiece piece;
    for (const char* p = fmt_scan(format, piece); piece.kind != FMT_END; p = fmt_scan(p, piece)) {
        if (piece.kind == FMT_CHAR) {
            lcd_putc(static_cast<std::uint8_t>(piece.ch));
            ++printed;
        } else if (piece.kind == FMT_CONVERSION && taken < count) {
            printed += fmt_convert(piece, args[taken++]);
        }
    }
    return printed;
}
