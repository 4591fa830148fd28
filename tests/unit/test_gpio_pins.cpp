// The typed pins against the port model: each operation reaches its own port's registers
// and changes its own pins only. Pins no part of the board drives, on both ports and in both
// configuration registers.
#include "hw/gpio.hpp"

#include <functional>

#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

struct Ports {
    std::uint32_t a_odr, b_odr, a_crl, a_crh, b_crl, b_crh;
};

Ports read_ports() {
    return {GPIOA_ODR.read(), GPIOB_ODR.read(), GPIOA_CRL.read(),
            GPIOA_CRH.read(), GPIOB_CRL.read(), GPIOB_CRH.read()};
}

struct Case {
    const char* name;
    std::function<void()> op;
    Ports after;  // from ODR A 0x0F0F, B 0xF0F0 and every nibble 4 (floating input)
};

const Case CASES[] = {
    {"PA4 set",
     [] { hw::GpioPin<hw::GPIOA, 4>{}.set(); },
     {0x0F1F, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA1 clear",
     [] { hw::GpioPin<hw::GPIOA, 1>{}.clear(); },
     {0x0F0D, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PB8 written high",
     [] { hw::GpioPin<hw::GPIOB, 8>{}.write(true); },
     {0x0F0F, 0xF1F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PB4 written low",
     [] { hw::GpioPin<hw::GPIOB, 4>{}.write(false); },
     {0x0F0F, 0xF0E0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA9 toggled",
     [] { hw::GpioPin<hw::GPIOA, 9>{}.toggle(); },
     {0x0D0F, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA12 toggled",
     [] { hw::GpioPin<hw::GPIOA, 12>{}.toggle(); },
     {0x1F0F, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PB0-PB3 set to 0101",
     [] { hw::GpioField<hw::GPIOB, 0, 3>{}.set(0x5); },
     {0x0F0F, 0xF0F5, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA0-PA3 cleared",
     [] { hw::GpioField<hw::GPIOA, 0, 3>{}.clear(); },
     {0x0F00, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA4-PA6 pulled up",
     [] { hw::GpioField<hw::GPIOA, 4, 6>{}.pull_up(); },
     {0x0F7F, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA3 an output",
     [] { hw::GpioPin<hw::GPIOA, 3>{}.configure(GPIO_OUTPUT_10MHZ); },
     {0x0F0F, 0xF0F0, 0x4444'1444, 0x4444'4444, 0x4444'4444, 0x4444'4444}},
    {"PA15 an alternate output",
     [] { hw::GpioPin<hw::GPIOA, 15>{}.configure(GPIO_AF_OUTPUT_10MHZ); },
     {0x0F0F, 0xF0F0, 0x4444'4444, 0x9444'4444, 0x4444'4444, 0x4444'4444}},
    {"PB8 an input with pull",
     [] { hw::GpioPin<hw::GPIOB, 8>{}.configure(GPIO_INPUT_PULL); },
     {0x0F0F, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'4444, 0x4444'4448}},
    {"PB1-PB3 analog",
     [] { hw::GpioField<hw::GPIOB, 1, 3>{}.configure(GPIO_ANALOG); },
     {0x0F0F, 0xF0F0, 0x4444'4444, 0x4444'4444, 0x4444'0004, 0x4444'4444}},
    {"PA8-PA11 inputs with pull",
     [] { hw::GpioField<hw::GPIOA, 8, 11>{}.configure(GPIO_INPUT_PULL); },
     {0x0F0F, 0xF0F0, 0x4444'4444, 0x4444'8888, 0x4444'4444, 0x4444'4444}},
};

class GpioPins : public BoardTest {
  protected:
    GpioPins() { RCC_APB2ENR.set(RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN); }
};

TEST_F(GpioPins, EachOperationChangesItsOwnPinsOnItsOwnPort) {
    for (const Case& c : CASES) {
        GPIOA_ODR.write(0x0F0F);
        GPIOB_ODR.write(0xF0F0);
        for (hw::Reg32 cr : {GPIOA_CRL, GPIOA_CRH, GPIOB_CRL, GPIOB_CRH}) cr.write(0x4444'4444);
        c.op();
        Ports p = read_ports();
        EXPECT_EQ(p.a_odr, c.after.a_odr) << c.name;
        EXPECT_EQ(p.b_odr, c.after.b_odr) << c.name;
        EXPECT_EQ(p.a_crl, c.after.a_crl) << c.name;
        EXPECT_EQ(p.a_crh, c.after.a_crh) << c.name;
        EXPECT_EQ(p.b_crl, c.after.b_crl) << c.name;
        EXPECT_EQ(p.b_crh, c.after.b_crh) << c.name;
    }
    expect_no_faults();
}

// Pulled inputs read their latch: pull-up 1, pull-down 0.
TEST_F(GpioPins, ReadsTakeTheirPinsFromTheirOwnPort) {
    GPIOB_CRL.write(0x4444'8888);  // PB0-PB3 pulled
    GPIOB_ODR.write(0x0005);       // up, down, up, down
    GPIOA_CRH.write(0x4444'8888);  // PA8-PA11 pulled
    GPIOA_ODR.write(0x0300);       // up, up, down, down

    using PA9 = hw::GpioPin<hw::GPIOA, 9>;
    using PA10 = hw::GpioPin<hw::GPIOA, 10>;
    using PB0 = hw::GpioPin<hw::GPIOB, 0>;
    using PB1 = hw::GpioPin<hw::GPIOB, 1>;
    using PB2 = hw::GpioPin<hw::GPIOB, 2>;
    EXPECT_TRUE(PB0{}.read());
    EXPECT_FALSE(PB1{}.read());
    EXPECT_TRUE(PB2{}.read());
    EXPECT_TRUE(PA9{}.read());
    EXPECT_FALSE(PA10{}.read());
    EXPECT_EQ((hw::GpioField<hw::GPIOB, 0, 3>{}.read_low()), 0b1010u);
    EXPECT_EQ((hw::GpioField<hw::GPIOB, 1, 3>{}.read_low()), 0b101u);
    EXPECT_EQ((hw::GpioField<hw::GPIOA, 8, 11>{}.read_low()), 0b1100u);
    expect_no_faults();
}

}  // namespace
