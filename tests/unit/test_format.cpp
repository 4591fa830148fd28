// The text formatter, checked through what reaches the display's memory.
#include <cstdint>
#include <string>
#include <vector>

#include "display/format.hpp"
#include "display/lcd.hpp"
#include "fixture.hpp"

namespace {

FmtWord number(std::int64_t v) {
    return FmtWord(std::uint32_t(v));
}
FmtWord text(const char* s) {
    return reinterpret_cast<FmtWord>(s);
}

class Format : public BoardTest {
  protected:
    Format() { lcd_init(); }
    // Row 1 from its first cell up to the last one written, trailing blanks dropped.
    std::string shown() {
        std::string m = board.lcd.memory(0);
        return m.substr(0, m.find_last_not_of(' ') + 1);
    }
    // The cells written by the last print: its output may end in blanks.
    std::string written() { return board.lcd.memory(0).substr(0, board.lcd.address_counter()); }
};

TEST_F(Format, TableOfConversions) {
    struct Case {
        const char* format;
        std::vector<FmtWord> args;
        const char* expected;
        std::int32_t count;
    };
    const std::uint32_t ALL_ONES = 0xFFFF'FFFFu;
    const Case cases[] = {
        {"%5d", {number(42)}, "   42", 5},
        {"%-5d", {number(42)}, "42   ", 5},
        {"%05d", {number(42)}, "00042", 5},
        {"%-05d", {number(42)}, "42000", 5},
        {"%05d", {number(-42)}, "-0042", 5},
        {"%5d", {number(-42)}, "  -42", 5},
        {"%-5d", {number(-42)}, "-42  ", 5},
        {"%-05d", {number(-42)}, "-4200", 5},
        {"%03d", {number(-5)}, "-05", 3},
        {"%02d", {number(-5)}, "-5", 2},
        {"%d", {number(0)}, "0", 1},
        {"%05d", {number(0)}, "00000", 5},
        {"%02d", {number(0)}, "00", 2},
        {"%d", {number(-2147483648LL)}, "-2147483648", 11},
        {"%012d", {number(-2147483648LL)}, "-02147483648", 12},
        {"%u", {number(ALL_ONES)}, "4294967295", 10},
        {"%d", {number(ALL_ONES)}, "-1", 2},
        {"%x", {number(255)}, "ff", 2},
        {"%04X", {number(255)}, "00FF", 4},
        {"%x", {number(-1)}, "ffffffff", 8},
        {"%2s", {text("abc")}, "abc", 3},
        {"%5s", {text("ab")}, "   ab", 5},
        {"%05s", {text("ab")}, "000ab", 5},
        {"%s", {0}, "(null)", 6},
        {"%8s", {0}, "  (null)", 8},
        {"%3c", {number(65)}, "  A", 3},
        {"%c", {number(0x141)}, "A", 1},
        {"%c", {number(0)}, "", 0},
        {"%3c", {number(0)}, "   ", 3},
        {"100%%", {}, "100%", 4},
        {"%5%", {}, "", 0},
        {"abc%", {}, "abc", 3},
        {"%q%d", {number(7)}, "7", 1},
        {"%ld", {number(5)}, "d", 1},
        {"%0-5d", {number(5)}, "5d", 2},
        {"%00d", {number(7)}, "7", 1},
        {"%010d", {number(7)}, "0000000007", 10},
        {"Max=%uuR/h", {number(123)}, "Max=123uR/h", 11},
        {"%u.%02u", {number(12), number(5)}, "12.05", 5},
    };
    for (const Case& c : cases) {
        lcd_clear();
        std::int32_t n = lcd_vprintf(c.format, c.args.data(), std::uint32_t(c.args.size()));
        EXPECT_EQ(written(), c.expected) << "format \"" << c.format << "\"";
        EXPECT_EQ(n, c.count) << "format \"" << c.format << "\"";
        // Nothing beyond the count reached the display.
        EXPECT_EQ(board.lcd.memory(0).substr(std::size_t(c.count)),
                  std::string(40 - std::size_t(c.count), ' '))
            << "format \"" << c.format << "\"";
    }
}

TEST_F(Format, FormatEndingInsideAConversionEndsTheOutput) {
    const FmtWord args[] = {number(3)};
    EXPECT_EQ(lcd_vprintf("ab%-05", args, 1), 2);
    EXPECT_EQ(shown(), "ab");
}

TEST_F(Format, AConversionWithNoArgumentLeftPrintsNothingAndTakesNothing) {
    const FmtWord args[] = {number(7)};
    EXPECT_EQ(lcd_vprintf("%d|%5d|%s|", args, 1), 4);
    EXPECT_EQ(shown(), "7|||");
    lcd_clear();
    EXPECT_EQ(lcd_vprintf("[%s]", nullptr, 0), 2);
    EXPECT_EQ(shown(), "[]");
}

TEST_F(Format, PrintfTurnsEachArgumentIntoOneWord) {
    const char* const names[] = {"40s", "short"};
    volatile int which = 1;  // a text chosen at run time
    std::uint32_t r = 1205;
    std::int32_t n = lcd_printf("%u.%02u%s%c", r / 100, r % 100, names[which], 'X');
    EXPECT_EQ(n, 11);
    EXPECT_EQ(shown(), "12.05shortX");

    lcd_clear();
    n = lcd_printf("%d %x %d %s", std::int8_t(-5), std::uint16_t(0xBEEF), std::int32_t(-300),
                   nullptr);
    EXPECT_EQ(shown(), "-5 beef -300 (null)");
    EXPECT_EQ(n, 19);

    lcd_clear();
    EXPECT_EQ(lcd_printf("Vemlik-9"), 8);
    EXPECT_EQ(board.lcd.row(0), "Vemlik-9");
}

TEST_F(Format, PrintContinuesAtTheAddressCounter) {
    lcd_goto(4, 2);
    lcd_printf("%02u", 7u);
    EXPECT_EQ(board.lcd.row(1), "   07   ");
}

// Formats are checked against their arguments when the caller is compiled.
static_assert(fmt_check<std::uint32_t, std::uint32_t>("%u.%02u") == FMT_OK);
static_assert(fmt_check<const char*>("%-8s") == FMT_OK);
static_assert(fmt_check<>("100%% %5% %q") == FMT_OK);
static_assert(fmt_check<int>("%ld") == FMT_TOO_MANY_ARGUMENTS, "'l' is no conversion");
static_assert(fmt_check<>("%d") == FMT_TOO_FEW_ARGUMENTS);
static_assert(fmt_check<int>("%d %u") == FMT_TOO_FEW_ARGUMENTS);
static_assert(fmt_check<int>("%s") == FMT_WRONG_KIND);
static_assert(fmt_check<const char*>("%d") == FMT_WRONG_KIND);
static_assert(fmt_check<int>("%05") == FMT_TOO_MANY_ARGUMENTS, "the format ends in the width");

}  // namespace
