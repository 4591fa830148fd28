// The port model: the level of each pin from its mode, the output latch, the part's drive
// and the alternate function; IDR; and the order in which listeners hear of changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board/board.hpp"

namespace {

constexpr std::uint32_t CRL = 0x00, IDR = 0x08, ODR = 0x0C;
// A port of its own (GPIOC, which nothing on the board uses), so that no part answers.
constexpr std::uint32_t GPIOC = 0x4001'1000, RCC_APB2ENR = 0x4002'1018, IOPCEN = 1u << 4;

struct Port {
    Port() { board.bus.map(GPIOC, sim::Gpio::SIZE, gpio, "GPIOC"); }
    sim::Board board;
    sim::Gpio gpio{board.fault_log, 'C', board.rcc.apb2_clock(IOPCEN)};
};

struct LevelCase {
    std::uint32_t nibble;  // CNF1:0 MODE1:0
    bool odr;
    sim::Drive drive;
    bool alternate;  // the peripheral's output
    bool level;      // what the pin shows
};

// RM0008, port bit configuration table: analog input reads 0; a floating input follows the
// part; a pulled input follows the part and otherwise ODR (pull-up 1, pull-down 0); a
// push-pull or open-drain output shows ODR; an alternate-function output the peripheral.
const LevelCase LEVELS[] = {
    {0x0, true, sim::Drive::High, true, false},    // analog
    {0x4, true, sim::Drive::Float, false, false},  // floating, nothing driving
    {0x4, false, sim::Drive::High, false, true},   // floating, driven high
    {0x4, true, sim::Drive::Low, true, false},     // floating, driven low
    {0x8, true, sim::Drive::Float, false, true},   // pull-up
    {0x8, false, sim::Drive::Float, true, false},  // pull-down
    {0x8, true, sim::Drive::Low, true, false},     // pull-up, driven low
    {0x8, false, sim::Drive::High, false, true},   // pull-down, driven high
    {0x1, true, sim::Drive::Low, false, true},     // output 10 MHz, latch 1
    {0x2, false, sim::Drive::High, true, false},   // output 2 MHz, latch 0
    {0x7, true, sim::Drive::Float, false, true},   // open-drain output 50 MHz
    {0x9, false, sim::Drive::Float, true, true},   // alternate output, peripheral high
    {0xB, true, sim::Drive::High, false, false},   // alternate output, peripheral low
    {0xD, true, sim::Drive::Float, false, false},  // alternate open-drain, peripheral low
};

TEST(GpioModel, EachPinShowsTheLevelItsModeGives) {
    // Every case on every pin, each pin with another case, so that a mask mixed up between
    // pins or registers shows.
    const unsigned n = sizeof LEVELS / sizeof LEVELS[0];
    for (unsigned shift = 0; shift < n; ++shift) {
        Port port;
        sim::Board& board = port.board;
        board.bus.write(RCC_APB2ENR, IOPCEN, 4);
        bool alternate[16];
        std::uint32_t crl = 0, crh = 0, odr = 0, want = 0;
        for (unsigned p = 0; p < 16; ++p) {
            const LevelCase& c = LEVELS[(p + shift) % n];
            (p < 8 ? crl : crh) |= c.nibble << (4 * (p % 8));
            if (c.odr) odr |= 1u << p;
            if (c.level) want |= 1u << p;
            alternate[p] = c.alternate;
            port.gpio.drive(p, c.drive);
            port.gpio.set_alternate(p, [&alternate, p] { return alternate[p]; });
        }
        board.bus.write(GPIOC + ODR, odr, 4);
        board.bus.write(GPIOC + CRL, crl, 4);
        board.bus.write(GPIOC + CRL + 4, crh, 4);
        for (unsigned p = 0; p < 16; ++p)
            EXPECT_EQ(port.gpio.level(p), (want >> p) & 1u) << "pin " << p << " shift " << shift;
        EXPECT_EQ(board.bus.read(GPIOC + IDR, 4), want) << "shift " << shift;
        EXPECT_EQ(port.gpio.levels(), want);
        EXPECT_TRUE(board.faults().empty());
    }
}

TEST(GpioModel, ListenersHearEachChangeOnceInPinOrder) {
    Port port;
    sim::Board& board = port.board;
    std::vector<std::string> heard;
    for (unsigned p = 0; p < 16; ++p)
        port.gpio.listen(p, [&heard, p](bool level) {
            heard.push_back(std::to_string(p) + (level ? "+" : "-"));
        });
    // Reset state: every pin a floating input. Drive a nibble, then another one and release.
    port.gpio.drive_pins(0xF000, 0x5000);  // D4 high, D5 low, D6 high, D7 low
    port.gpio.drive_pins(0xF000, 0xA000);
    port.gpio.release_pins(0xF000);
    const std::vector<std::string> want = {"12+", "14+", "12-", "13+", "14-", "15+", "13-", "15-"};
    EXPECT_EQ(heard, want);
    // A change of configuration alone: pull-up on PC0 with ODR 1 raises it.
    heard.clear();
    board.bus.write(RCC_APB2ENR, IOPCEN, 4);
    board.bus.write(GPIOC + ODR, 1, 4);
    EXPECT_TRUE(heard.empty());  // still floating
    board.bus.write(GPIOC + CRL, 0x4444'4448, 4);
    EXPECT_EQ(heard, std::vector<std::string>{"0+"});
}

}  // namespace
