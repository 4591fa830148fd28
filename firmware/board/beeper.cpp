#include "board/beeper.hpp"

#include "board/pins.hpp"
#include "hw/registers.hpp"

volatile std::uint8_t beeper_on;
volatile std::uint16_t beeper_countdown;

namespace {
// TIM3 at 8 MHz / (9 + 1) = 800 kHz; 200 counts make the 4 kHz period.
constexpr std::uint32_t TIM3_PRESCALER = 9;
constexpr std::uint32_t TIM3_PERIOD = 199;
constexpr std::uint32_t DUTY_HALF = 100;  // compare value: high for half the period
constexpr std::uint32_t DUTY_SILENT = 0;  // compare value 0 holds the output low
constexpr std::uint32_t SQUARE_SHIFT = PIN_SQUARE_WAVE.cr_shift;  // TIM3_CH1
constexpr std::uint32_t PIEZO_SHIFT = PIN_PIEZO.cr_shift;         // TIM3_CH2
// Both outputs' nibbles lie in one configuration register.
constexpr hw::Reg32 SOUNDER_CR = PIN_PIEZO.cr;
static_assert(hw::same_port(PIN_SQUARE_WAVE, PIN_PIEZO) &&
                  PIN_SQUARE_WAVE.cr.addr == SOUNDER_CR.addr,
              "the sounder's pins share one configuration register");
// The cadence: 51 ticks a cycle, silent while the countdown runs 50..26, sounding 25..0.
constexpr std::uint16_t CADENCE_RELOAD = 50;
constexpr std::uint16_t CADENCE_SOUND_FROM = 25;

// Clear the pin's nibble, then OR the new one in.
void pin_config(std::uint32_t shift, std::uint32_t nibble) {
    SOUNDER_CR.clear(GPIO_CR_FIELD << shift);
    SOUNDER_CR.set(nibble << shift);
}
}  // namespace

void beeper_init() {
    RCC_APB1ENR.set(RCC_APB1ENR_TIM3EN);
    TIM3_ARR.write(TIM3_PERIOD);
    TIM3_PSC.write(TIM3_PRESCALER);
    TIM3_CR1.write(0);  // stopped, up-counting, edge-aligned, no preload

    // Channel 1: PWM mode 1, active high, half duty, compare preload.
    TIM3_CCER.write(TIM3_CCER.read() & (TIM_CCER_ALL & ~TIM_CCER_CC1E));
    TIM3_CCMR1.write(TIM3_CCMR1.read() & TIM_CCMR1_CH2);
    TIM3_CCMR1.set(TIM_CCMR1_OC1M_PWM1);
    TIM3_CCR1.write(DUTY_HALF);
    TIM3_CCER.write(TIM3_CCER.read() & (TIM_CCER_ALL & ~TIM_CCER_CC1P));
    TIM3_CCER.set(TIM_CCER_CC1E);
    TIM3_CCMR1.set(TIM_CCMR1_OC1PE);

    TIM3_CR1.set(TIM_CR1_ARPE);

    RCC_APB2ENR.set(PIN_SQUARE_WAVE.port.clock_enable);
    pin_config(SQUARE_SHIFT, GPIO_AF_OUTPUT_10MHZ);

    // Channel 2: PWM mode 1, active high, silent, compare preload; enabled by beeper_set.
    TIM3_CCER.clear(TIM_CCER_CC2E);
    TIM3_CCMR1.write(TIM3_CCMR1.read() & TIM_CCMR1_CH1);
    TIM3_CCMR1.set(TIM_CCMR1_OC2M_PWM1);
    TIM3_CCR2.write(DUTY_SILENT);
    TIM3_CCER.clear(TIM_CCER_CC2P);
    TIM3_CCMR1.set(TIM_CCMR1_OC2PE);

    TIM3_CR1.set(TIM_CR1_CEN);
    // Until the tone is wanted PA7 follows GPIOA_ODR, which the pulse clicks toggle.
    pin_config(PIEZO_SHIFT, GPIO_OUTPUT_10MHZ);
}

void beeper_set(std::uint8_t on) {
    // Hardware first, flag last: a tick that sees the flag finds channel 2 on the pin.
    if (on) {
        TIM3_CCER.set(TIM_CCER_CC2E);
        pin_config(PIEZO_SHIFT, GPIO_AF_OUTPUT_10MHZ);
        TIM3_CR1.set(TIM_CR1_CEN);
        beeper_on = 1;
    } else {
        pin_config(PIEZO_SHIFT, GPIO_OUTPUT_10MHZ);
        TIM3_CCER.clear(TIM_CCER_CC2E);
        beeper_on = 0;
    }
}

void beeper_tick() {
    if (!beeper_on) return;
    std::uint16_t k = beeper_countdown;
    beeper_countdown = static_cast<std::uint16_t>(k - 1);
    // CCR2 is preloaded: each change reaches the pin at the next TIM3 update.
    if (k == 0) {
        TIM3_CCR2.write(DUTY_SILENT);
        beeper_countdown = CADENCE_RELOAD;
    } else if (k - 1 == CADENCE_SOUND_FROM) {
        TIM3_CCR2.write(DUTY_HALF);
    }
}
