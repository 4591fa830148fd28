// The display model's check of the HD44780U's bus timing (datasheet, AC characteristics at
// 4.5-5.5 V and 2.7-4.5 V): strobes made pin by pin at chosen times, each falling short of
// one parameter at one supply or at both, and the driver's own strobes meeting all of them.
#include <string>

#include "display/lcd.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

using sim::Cycles;
using sim::DisplaySupply;
using sim::Hd44780;

constexpr std::uint32_t RS = 1u << 9, RW = 1u << 10, E = 1u << 11, DATA = 0xFu << 12;

// One strobe, in core cycles (125 ns) around its rising edge R: RS moves at R - as, the data
// at R - ds (a negative ds: while E is high), E falls at R + width, then RS moves again at
// fall + ah, the data at fall + h, and the next strobe rises at R + cycle.
struct Strobe {
    Cycles as = 1, width = 4;
    long ds = 1;
    Cycles ah = 1, h = 1, cycle = 9;
};

struct TimingCase {
    const char* name;
    Strobe s;
    const char* at_3v3;  // the parameter a fault names at 3.3 V, or nullptr for none
    const char* at_5v;   // and at 5 V
};

class DisplayTiming : public BoardTest {
  protected:
    void SetUp() override {
        idle(sim::ms(50));                                // past the power-on wait at either supply
        board.bus.write(0x4002'1018, 1u << 3, 4);         // RCC_APB2ENR: IOPBEN
        board.bus.write(GPIOB_CRH.addr, 0x1111'1114, 4);  // PB9-PB15 outputs
    }
    void set(std::uint32_t bits) { board.bus.write(GPIOB_BSRR.addr, bits, 4); }
    void clear(std::uint32_t bits) { board.bus.write(GPIOB_BRR.addr, bits, 4); }
    // Two strobes of s, the second s.cycle after the first; RS and the data lines move
    // before and after each.
    void run(const Strobe& s) {
        Cycles t = 0;
        auto at = [&](Cycles when) {
            if (when > t) idle(when - t);
            t = std::max(t, when);
        };
        bool rs = board.gpiob.level(9);
        auto flip_rs = [&] {
            rs = !rs;
            rs ? set(RS) : clear(RS);
        };
        clear(RW);
        Cycles r = std::max<Cycles>(s.as, s.ds > 0 ? Cycles(s.ds) : 0) + 1;
        for (int n = 0; n < 2; ++n, r += s.cycle) {
            const std::uint32_t data = n ? 0x5u << 12 : 0xAu << 12;
            at(r - s.as);
            flip_rs();
            if (s.ds > 0) {
                at(r - Cycles(s.ds));
                clear(DATA);
                set(data);
            }
            at(r);
            set(E);
            if (s.ds <= 0) {
                at(r + Cycles(-s.ds));
                clear(DATA);
                set(data);
            }
            const Cycles f = r + s.width;
            at(f);
            clear(E);
            auto data_off = [&] {
                at(f + s.h);
                clear(DATA);
            };
            if (s.h < s.ah) data_off();
            at(f + s.ah);
            flip_rs();
            if (s.h >= s.ah) data_off();
        }
    }
    // The timing faults reported since the last call (a byte the busy module lost aside).
    std::string faults() {
        std::string all;
        for (const std::string& f : board.faults())
            if (f.rfind("HD44780 at ", 0) == 0) all += f + "\n";
        board.clear_faults();
        return all;
    }
};

TEST_F(DisplayTiming, AStrobeShortOfOneParameterIsAFaultNamingItAtTheSuppliesItFails) {
    const TimingCase cases[] = {
        {"all met at both", {}, nullptr, nullptr},
        {"E high 250 ns", {.width = 2}, "PW_EH", nullptr},
        {"E high 125 ns", {.width = 1, .ds = 2}, "PW_EH", "PW_EH"},
        {"cycle 750 ns", {.cycle = 6}, "tcycE", nullptr},
        {"cycle 375 ns", {.width = 2, .cycle = 3}, "tcycE", "tcycE"},
        {"RS with E", {.as = 0}, "tAS", "tAS"},
        {"RS at the fall", {.ah = 0}, "tAH", "tAH"},
        {"data at the fall", {.h = 0}, "tH", "tH"},
        {"data 125 ns before the fall", {.ds = -3}, "tDSW", nullptr},
        {"data at the fall's cycle", {.ds = -4}, "tDSW", "tDSW"},
    };
    for (const TimingCase& c : cases) {
        for (DisplaySupply supply : {DisplaySupply::V3_3, DisplaySupply::V5}) {
            board.settings.display_supply = supply;
            board.lcd.power_off();
            board.lcd.power_on();
            idle(sim::ms(50));
            run(c.s);
            const char* param = supply == DisplaySupply::V5 ? c.at_5v : c.at_3v3;
            const std::string got = faults();
            const std::string where =
                std::string(c.name) + (supply == DisplaySupply::V5 ? " at 5 V" : " at 3.3 V");
            if (!param) {
                EXPECT_EQ(got, "") << where;
                continue;
            }
            EXPECT_NE(got.find(std::string(": ") + param + " ("), std::string::npos)
                << where << ": " << got;
            EXPECT_NE(got.find(supply == DisplaySupply::V5 ? "at 5 V" : "at 3.3 V"),
                      std::string::npos)
                << got;
        }
    }
}

TEST_F(DisplayTiming, TheFaultGivesTheTimeMeasuredAndTheTimeRequired) {
    run({.width = 3});  // 375 ns
    const std::string got = faults();
    EXPECT_NE(got.find("PW_EH (enable pulse width (high)) 375 ns, at least 450 ns required"),
              std::string::npos)
        << got;
    // One report per parameter; the later short strobes are counted.
    EXPECT_EQ(got.find("PW_EH", got.find("PW_EH") + 5), std::string::npos) << got;
    EXPECT_EQ(board.lcd.timing()[Hd44780::PW_EH].violations, 2u);
    EXPECT_EQ(board.lcd.timing()[Hd44780::PW_EH].min, 3u);
}

TEST_F(DisplayTiming, TheBusyFlagReadMustWaitForTheModulesDataDelay) {
    // Status read: RS low, R/W high, D4-D7 inputs with pull-up, E high, the port read k
    // cycles later, E low; then the second nibble.
    struct Read {
        Cycles after;
        bool fault_3v3, fault_5v;
    };
    for (Read r : {Read{1, true, true}, Read{2, true, false}, Read{3, false, false}}) {
        for (DisplaySupply supply : {DisplaySupply::V3_3, DisplaySupply::V5}) {
            board.settings.display_supply = supply;
            board.lcd.power_off();
            board.lcd.power_on();
            idle(sim::ms(50));
            clear(RS | E);
            set(RW);
            board.bus.write(GPIOB_CRH.addr, 0x8888'1114, 4);
            idle(2);
            set(E);
            idle(r.after);
            (void)board.bus.read(GPIOB_IDR.addr, 4);
            idle(4);
            clear(E);
            idle(8);
            board.bus.write(GPIOB_CRH.addr, 0x1111'1114, 4);
            const std::string got = faults();
            const bool expected = supply == DisplaySupply::V5 ? r.fault_5v : r.fault_3v3;
            EXPECT_EQ(got.find("tDDR") != std::string::npos, expected)
                << r.after << " cycles: " << got;
        }
    }
}

TEST_F(DisplayTiming, TheInitialisationWaitsAfterTheFirstTwoFunctionSets) {
    struct Waits {
        Cycles first, second;
        const char* fault;
    };
    for (Waits w :
         {Waits{sim::ms(5), sim::us(150), nullptr}, Waits{sim::ms(3), sim::us(150), "init_wait_1"},
          Waits{sim::ms(5), sim::us(90), "init_wait_2"}}) {
        board.lcd.power_off();
        board.lcd.power_on();
        idle(sim::ms(50));
        clear(RS | RW | DATA);
        set(0x3u << 12);
        for (Cycles gap : {w.first, w.second, sim::us(150)}) {
            set(E);
            idle(4);
            clear(E);
            idle(gap);
        }
        const std::string got = faults();
        if (!w.fault)
            EXPECT_EQ(got, "");
        else
            EXPECT_NE(got.find(w.fault), std::string::npos) << got;
    }
}

// The power-on wait is recorded: the module runs its internal reset and takes nothing in it.
TEST_F(DisplayTiming, ThePowerOnWaitIsMeasuredFromThePowerOnToTheFirstStrobe) {
    board.lcd.power_off();
    board.lcd.power_on();
    idle(sim::ms(3));
    set(E);
    idle(4);
    clear(E);
    EXPECT_EQ(faults(), "");
    const Hd44780::TimingSeen& seen = board.lcd.timing()[Hd44780::POWER_ON];
    EXPECT_EQ(seen.min, sim::ms(3));
    EXPECT_EQ(seen.violations, 1u);
}

// The driver's strobes, at both supplies: every parameter it exercises met.
TEST_F(DisplayTiming, TheDriverMeetsEveryParameterAtBothSupplies) {
    for (DisplaySupply supply : {DisplaySupply::V3_3, DisplaySupply::V5}) {
        board.settings.display_supply = supply;
        board.lcd.power_off();
        board.lcd.power_on();
        board.lcd.clear_timing();
        idle(sim::ms(50));
        lcd_init();
        lcd_putc('A');
        lcd_goto(1, 2);
        EXPECT_EQ(faults(), "");
        for (unsigned t = 0; t < Hd44780::TIMING_COUNT; ++t) {
            const Hd44780::TimingSeen& seen = board.lcd.timing()[t];
            EXPECT_GT(seen.checks, 0u) << Hd44780::TIMING[t].name;
            EXPECT_EQ(seen.violations, 0u) << Hd44780::TIMING[t].name;
        }
    }
}

}  // namespace
