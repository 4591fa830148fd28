// The TIM3 model behind the sounder, from the reference manual: prescaler and auto-reload
// preloads, PWM mode 1 with compare preload, output enable and polarity.
#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

class Tim3Model : public BoardTest {
  protected:
    void SetUp() override {
        RCC_APB1ENR.set(RCC_APB1ENR_TIM3EN);
        RCC_APB2ENR.set(RCC_APB2ENR_IOPAEN);
        GPIOA_CRL.write(0x9944'4444);  // PA6, PA7: alternate-function outputs
    }
    // Writes straight into the model: no core time passes for the access.
    void write(std::uint32_t off, std::uint32_t v) { board.tim3.write(off, v, 4); }
    void at(sim::Cycles t) { board.timeline.advance_to(t0 + t); }
    sim::Cycles t0 = 0;
};

TEST_F(Tim3Model, PrescalerTakesEffectAtTheFirstUpdate) {
    write(0x2C, 199);  // ARR, not preloaded: at once
    write(0x28, 9);    // PSC: waits for the update
    t0 = board.timeline.now();
    write(0x00, TIM_CR1_CEN);
    at(199);
    EXPECT_EQ(board.tim3.counter(), 199u);  // still counting the core clock
    EXPECT_EQ(board.tim3.updates(), 0u);
    at(200);
    EXPECT_EQ(board.tim3.counter(), 0u);
    EXPECT_EQ(board.tim3.updates(), 1u);
    EXPECT_EQ(board.tim3.prescaler(), 9u);
    at(200 + 10 * 57 + 9);
    EXPECT_EQ(board.tim3.counter(), 57u);
    at(200 + 2000 * 7);
    EXPECT_EQ(board.tim3.counter(), 0u);
    EXPECT_EQ(board.tim3.updates(), 8u);
}

TEST_F(Tim3Model, Pwm1IsHighWhileTheCounterIsBelowTheCompareValue) {
    write(0x2C, 199);
    write(0x18, TIM_CCMR1_OC1M_PWM1 | TIM_CCMR1_OC2M_PWM1);
    write(0x34, 100);
    write(0x38, 50);
    write(0x20, TIM_CCER_CC1E | TIM_CCER_CC2E | TIM_CCER_CC2P);
    t0 = board.timeline.now();
    write(0x00, TIM_CR1_CEN);  // prescaler 0: one count per cycle
    struct Sample {
        sim::Cycles t;
        bool pa6, pa7;
    };
    for (Sample s : {Sample{0, true, false}, Sample{49, true, false}, Sample{50, true, true},
                     Sample{99, true, true}, Sample{100, false, true}, Sample{199, false, true},
                     Sample{200, true, false}, Sample{250, true, true}}) {
        at(s.t);
        EXPECT_EQ(board.gpioa.level(6), s.pa6) << "count " << s.t;
        EXPECT_EQ(board.gpioa.level(7), s.pa7) << "count " << s.t << " (inverted)";
    }
    EXPECT_TRUE(board.tim3.sounding(1));
    write(0x20, TIM_CCER_CC2E);  // CC1E off: the output is not driven
    at(300);
    EXPECT_FALSE(board.gpioa.level(6));
    EXPECT_FALSE(board.tim3.sounding(1));
}

TEST_F(Tim3Model, PreloadedCompareValueWaitsForTheUpdate) {
    write(0x2C, 199);
    write(0x28, 9);
    write(0x14, 1);  // UG: the prescaler in force at once
    write(0x18, TIM_CCMR1_OC2M_PWM1 | TIM_CCMR1_OC2PE);
    write(0x20, TIM_CCER_CC2E);
    t0 = board.timeline.now();
    write(0x00, TIM_CR1_CEN);
    at(100 * 10);  // half-way through the first period
    EXPECT_FALSE(board.tim3.sounding(2));
    write(0x38, 100);
    EXPECT_EQ(TIM3_CCR2.read(), 100u);  // the core reads the preload register
    EXPECT_EQ(board.tim3.compare(2), 0u);
    at(1999);
    EXPECT_FALSE(board.tim3.sounding(2));
    EXPECT_FALSE(board.gpioa.level(7));
    at(2000);
    EXPECT_TRUE(board.tim3.sounding(2));
    EXPECT_TRUE(board.gpioa.level(7));
    at(2000 + 100 * 10);
    EXPECT_FALSE(board.gpioa.level(7));
    write(0x38, 0);
    at(4000 - 1);
    EXPECT_TRUE(board.tim3.sounding(2));
    at(4000);
    EXPECT_FALSE(board.tim3.sounding(2));
}

TEST_F(Tim3Model, UnbufferedCompareAndAutoReloadTakeEffectAtOnce) {
    write(0x2C, 199);
    write(0x18, TIM_CCMR1_OC2M_PWM1);
    write(0x20, TIM_CCER_CC2E);
    t0 = board.timeline.now();
    write(0x00, TIM_CR1_CEN);
    at(60);
    write(0x38, 61);
    EXPECT_TRUE(board.gpioa.level(7));
    write(0x2C, 79);  // ARR without ARPE: the counter wraps after 79 now
    at(80);
    EXPECT_EQ(board.tim3.counter(), 0u);
    write(0x00, TIM_CR1_CEN | TIM_CR1_ARPE);
    write(0x2C, 39);  // preloaded: the period of 80 runs out first
    at(159);
    EXPECT_EQ(board.tim3.counter(), 79u);
    at(160 + 39);
    EXPECT_EQ(board.tim3.counter(), 39u);
    at(160 + 40);
    EXPECT_EQ(board.tim3.counter(), 0u);
}

TEST_F(Tim3Model, StoppedCounterHoldsItsCount) {
    write(0x2C, 199);
    t0 = board.timeline.now();
    write(0x00, TIM_CR1_CEN);
    at(123);
    write(0x00, 0);
    at(5000);
    EXPECT_EQ(board.tim3.counter(), 123u);
    write(0x00, TIM_CR1_CEN);
    at(5000 + 10);
    EXPECT_EQ(board.tim3.counter(), 133u);
    write(0x24, 198);  // CNT
    at(5000 + 12);
    EXPECT_EQ(board.tim3.counter(), 0u);
    EXPECT_EQ(board.tim3.updates(), 1u);
}

TEST_F(Tim3Model, WritesWithTheClockOffAreReported) {
    RCC_APB1ENR.clear(RCC_APB1ENR_TIM3EN);
    TIM3_ARR.write(199);
    ASSERT_EQ(board.faults().size(), 1u);
    board.clear_faults();
    RCC_APB1ENR.set(RCC_APB1ENR_TIM3EN);
    TIM3_CCMR1.write(0x0030);  // toggle on match: not modelled
    EXPECT_EQ(board.faults().size(), 1u);
    board.clear_faults();
}

}  // namespace
