// Formatted text on the display: lcd_printf and the field printers behind it.
//
// A conversion is '%', an optional '-', any number of '0', an optional decimal width and one
// of the letters s c d u x X; "%%" prints one '%'. Every argument is one word: a 32-bit
// number, or the address of a NUL-terminated text. The template below turns the caller's
// arguments into such words and checks at compile time that the format's conversions match
// them; the formatting itself is one out-of-line function shared by every caller.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "display/lcd.hpp"

inline constexpr std::uint32_t FMT_LEFT = 1u << 0;  // '-': the text first, then the fill
inline constexpr std::uint32_t FMT_ZERO = 1u << 1;  // '0': fill with '0' instead of ' '

// One argument word. On the target it is exactly one 32-bit word; a 64-bit host needs a word
// wide enough for a text's address. Numbers are always held in its low 32 bits.
using FmtWord = std::uintptr_t;

// Prints `text` within a field of `width` characters; returns the characters printed.
std::int32_t fmt_string(const char* text, std::uint32_t width, std::uint32_t flags);
// Prints a 32-bit word as a number in base 10 or 16; returns the characters printed.
std::int32_t fmt_integer(std::uint32_t value, std::uint32_t base, bool is_signed,
                         std::uint32_t width, std::uint32_t flags, char letter_base);
// Prints `format` at the display's address counter, taking its arguments from `args`. A
// conversion for which none of the `count` words is left prints nothing and takes nothing.
// Returns the characters sent to the display. For formats known only at run time.
std::int32_t lcd_vprintf(const char* format, const FmtWord* args, std::uint32_t count);

// ---- Scanning a format: one piece at a time, the same at compile time and at run time ----

enum FmtPieceKind : std::uint8_t {
    FMT_END,         // the format has ended
    FMT_CHAR,        // one character to print: `ch`
    FMT_CONVERSION,  // a conversion that takes an argument: letter `ch`, `flags`, `width`
    FMT_PASSED_OVER  // an unknown conversion letter: nothing printed, nothing taken
};

struct FmtPiece {
    FmtPieceKind kind;
    char ch;
    std::uint32_t flags;
    std::uint32_t width;
};

constexpr bool fmt_takes_argument(char letter) {
    return letter == 's' || letter == 'c' || letter == 'd' || letter == 'u' || letter == 'x' ||
           letter == 'X';
}

// Reads the piece that starts at `p` into `piece`; returns where the next piece starts.
constexpr const char* fmt_scan(const char* p, FmtPiece& piece) {
    piece = {FMT_END, '\0', 0, 0};
    char c = *p;
    if (c == '\0') return p;
    if (c != '%') {
        piece.kind = FMT_CHAR;
        piece.ch = c;
        return p + 1;
    }
    c = *++p;
    if (c == '\0') return p;  // a lone '%' at the end prints nothing
    if (c == '%') {
        piece.kind = FMT_CHAR;
        piece.ch = '%';
        return p + 1;
    }
    if (c == '-') {
        piece.flags |= FMT_LEFT;
        c = *++p;
    }
    while (c == '0') {
        piece.flags |= FMT_ZERO;
        c = *++p;
    }
    while (c >= '0' && c <= '9') {
        piece.width = piece.width * 10u + std::uint32_t(c - '0');
        c = *++p;
    }
    if (c == '\0') {  // the format ended inside a conversion
        piece.flags = piece.width = 0;
        return p;
    }
    piece.kind = fmt_takes_argument(c) ? FMT_CONVERSION : FMT_PASSED_OVER;
    piece.ch = c;
    if (piece.kind == FMT_PASSED_OVER) piece.flags = piece.width = 0;
    return p + 1;
}

// ---- The compile-time check of a format against its arguments -----------------------------

template <typename T>
inline constexpr bool fmt_is_text_v =
    std::is_null_pointer_v<T> ||
    (std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>);
template <typename T>
inline constexpr bool fmt_is_number_v = (std::is_integral_v<T> || std::is_enum_v<T>)&&sizeof(T) <=
                                        sizeof(std::uint32_t);

enum FmtCheck : std::uint8_t {
    FMT_OK,
    FMT_TOO_FEW_ARGUMENTS,
    FMT_TOO_MANY_ARGUMENTS,
    FMT_WRONG_KIND
};

// Whether `format` has one conversion per argument, each of the kind its letter expects
// ('s' a text, the others a number).
template <typename... Args>
constexpr FmtCheck fmt_check(const char* format) {
    constexpr bool is_text[] = {fmt_is_text_v<Args>..., false};
    std::size_t taken = 0;
    FmtPiece piece{};
    for (const char* p = fmt_scan(format, piece); piece.kind != FMT_END; p = fmt_scan(p, piece)) {
        if (piece.kind != FMT_CONVERSION) continue;
        if (taken == sizeof...(Args)) return FMT_TOO_FEW_ARGUMENTS;
        if ((piece.ch == 's') != is_text[taken]) return FMT_WRONG_KIND;
        ++taken;
    }
    return taken == sizeof...(Args) ? FMT_OK : FMT_TOO_MANY_ARGUMENTS;
}

// Not constexpr: reaching one of these while checking a format makes the call ill-formed,
// and the compiler's message names the mismatch.
void lcd_printf_format_needs_more_arguments();
void lcd_printf_format_has_fewer_conversions_than_arguments();
void lcd_printf_argument_is_not_of_the_kind_its_conversion_expects();

template <typename... Args>
struct FmtString {
    const char* text;
    consteval FmtString(const char* format) : text(format) {  // NOLINT: implicit on purpose
        switch (fmt_check<Args...>(format)) {
            case FMT_OK:
                break;
            case FMT_TOO_FEW_ARGUMENTS:
                lcd_printf_format_needs_more_arguments();
                break;
            case FMT_TOO_MANY_ARGUMENTS:
                lcd_printf_format_has_fewer_conversions_than_arguments();
                break;
            case FMT_WRONG_KIND:
                lcd_printf_argument_is_not_of_the_kind_its_conversion_expects();
        }
    }
};

template <typename T>
[[gnu::always_inline]] inline FmtWord fmt_word(T value) {
    if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (fmt_is_text_v<T>)
        return reinterpret_cast<FmtWord>(value);
    else
        return static_cast<FmtWord>(static_cast<std::uint32_t>(value));
}

// Prints `format` with its arguments at the display's address counter; returns the count of
// characters sent, fill characters and signs included.
template <typename... Args>
[[gnu::always_inline]] inline std::int32_t lcd_printf(
    FmtString<std::type_identity_t<Args>...> format, Args... args) {
    static_assert(((fmt_is_text_v<Args> || fmt_is_number_v<Args>)&&...),
                  "lcd_printf takes texts and numbers of at most 32 bits");
    if constexpr (sizeof...(Args) == 0) {
        return lcd_vprintf(format.text, nullptr, 0);
    } else {
        const FmtWord words[] = {fmt_word(args)...};
        return lcd_vprintf(format.text, words, sizeof...(Args));
    }
}
