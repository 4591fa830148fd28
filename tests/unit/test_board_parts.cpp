// The board's parts as the peripherals see them.
#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

class TubeOnTim2 : public BoardTest {
  protected:
    // TIM2 counting PA0's falling edges, as in the counting mode.
    TubeOnTim2() {
        RCC_APB2ENR.set(RCC_APB2ENR_IOPAEN);
        RCC_APB1ENR.set(RCC_APB1ENR_TIM2EN);
        TIM2_SMCR.write(TIM_SMCR_ETP | TIM_SMCR_ECE);
        TIM2_CR1.write(TIM_CR1_CEN);
    }
    std::uint32_t count() { return TIM2_CNT.read(); }
};

TEST_F(TubeOnTim2, ATrainFasterThanThePulseWidthIsCountedInFull) {
    board.tube.every(sim::us(2));
    idle(sim::ms(10));
    EXPECT_NEAR(double(count()), 5000, 1);
}

TEST_F(TubeOnTim2, APinInAnalogModeGivesThePeripheralsNothing) {
    GPIOA_CRL.modify(0xFu, GPIO_ANALOG);  // PA0: the Schmitt trigger off, the input reads 0
    std::uint32_t before = count();
    board.tube.every(sim::us(100));
    idle(sim::ms(10));
    EXPECT_EQ(count(), before);
    EXPECT_EQ(GPIOA_IDR.read() & 1u, 0u);
}

}  // namespace
