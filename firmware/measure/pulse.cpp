#include "measure/pulse.hpp"

#include "board/board.hpp"
#include "board/pins.hpp"
#include "hw/registers.hpp"

volatile std::uint32_t pulse_ring[PULSE_RING_SLOTS];
std::uint16_t ring_window;
std::uint16_t ring_pos;
std::uint16_t overflow_count;
volatile std::uint32_t count_result;
std::uint16_t count_window_ticks = COUNT_WINDOW_TICKS;
std::uint16_t led_ticks;

namespace {
// The LED's pin level: lit while low.
constexpr bool LED_OFF = true;
constexpr bool LED_ON = false;
constexpr std::uint16_t WINDOW_BY_MODE[4] = {0, 40, 100, 400};
constexpr std::uint32_t TIMESTAMP_PRESCALER = 39;  // 8 MHz / 40 = 200 kHz, 5 us a tick
// The tube's edges are a few microseconds long; a filter of 2 (four samples at 8 MHz) keeps
// ringing from counting twice.
constexpr std::uint32_t INPUT_FILTER_N4 = 2;
// External trigger inverted (falling edges), external clock mode 2, filtered, no prescaler.
constexpr std::uint32_t SMCR_COUNT_FALLING_EDGES =
    TIM_SMCR_ETP | TIM_SMCR_ECE | INPUT_FILTER_N4 << TIM_SMCR_ETF_POS;
// Input capture 1 on TI1, filtered, no input prescaler.
constexpr std::uint32_t CCMR1_CAPTURE_TI1 = TIM_CCMR1_CC1S_TI1 | INPUT_FILTER_N4
                                                                     << TIM_CCMR1_IC1F_POS;
// Channel 1's half of TIMx_CCMR1 in input mode: CC1S, IC1PSC and IC1F.
constexpr std::uint32_t CCMR1_IC1_FIELDS = TIM_CCMR1_CC1S | TIM_CCMR1_IC1PSC | TIM_CCMR1_IC1F;
// The handler runs within microseconds of its flags: a count in the upper half, seen
// together with an overflow, was captured before that overflow.
constexpr std::uint32_t CAPTURE_BEFORE_OVERFLOW = 0x8000;
}  // namespace

void pulse_input_init() {
    nvic_enable_irq(TIM2_IRQ, 0);
    nvic_set_priority(TIM2_IRQ, 0, 0);
    static_assert(hw::same_port(PIN_TUBE, PIN_LED), "one clock for the tube and the LED");
    RCC_APB2ENR.set(PIN_TUBE.port.clock_enable);
    RCC_APB1ENR.set(RCC_APB1ENR_TIM2EN);
    PIN_TUBE.configure(GPIO_INPUT_FLOATING);
    PIN_LED.configure(GPIO_OUTPUT_10MHZ);
    PIN_LED.write(LED_OFF);
}

void meas_set_mode(std::uint32_t mode_word) {
    std::uint8_t mode = static_cast<std::uint8_t>(mode_word);
    // Only corrupted backup registers can give more than 3: measure in the default mode.
    if (mode > INTEG_LONG) mode = INTEG_MEDIUM;

    nvic_enable_irq(TIM2_IRQ, 0);
    RCC_APB1RSTR.set(RCC_APB1RSTR_TIM2RST);
    RCC_APB1RSTR.clear(RCC_APB1RSTR_TIM2RST);
    meas_store_once(ring_window, WINDOW_BY_MODE[mode]);
    meas_store_once<std::uint16_t>(overflow_count, 0);
    TIM2_CNT.write(0);
    if (mode == INTEG_NONE) {
        TIM2_PSC.write(0);
        TIM2_SMCR.write(SMCR_COUNT_FALLING_EDGES);
        TIM2_DIER.set(TIM_DIER_UIE);
        meas_store_once(count_window_ticks, COUNT_WINDOW_TICKS);
    } else {
        for (unsigned i = 0; i < PULSE_RING_SLOTS; ++i) pulse_ring[i] = 0;
        meas_store_once<std::uint16_t>(ring_pos, 0);
        TIM2_PSC.write(TIMESTAMP_PRESCALER);
        // The prescaler is buffered until an update event: without one the counter would run
        // at 8 MHz up to its first overflow, 8.2 ms on, and every stamp would count that
        // overflow as 65536 ticks of 5 us. The update generated here also sets UIF, which is
        // cleared before the interrupt is enabled, so it is not counted either.
        TIM2_EGR.write(TIM_EGR_UG);
        TIM2_SR.write(0);
        TIM2_SMCR.write(0);
        TIM2_CCER.clear(TIM_CCER_CC1E);
        TIM2_CCMR1.modify(CCMR1_IC1_FIELDS, CCMR1_CAPTURE_TI1);
        TIM2_CCER.set(TIM_CCER_CC1E | TIM_CCER_CC1P);
        TIM2_DIER.set(TIM_DIER_CC1IE | TIM_DIER_UIE);
    }
    nvic_clear_pending(TIM2_IRQ);
    nvic_enable_irq(TIM2_IRQ, 1);
    TIM2_CR1.set(TIM_CR1_CEN);
}

extern "C" void tim2_isr() {
    std::uint32_t sr = TIM2_SR.read();
    // Nothing pre-empts this handler, so overflow_count and ring_pos stay as read: each is
    // kept in a register, 32 bits wide; the stores truncate to 16 bits as the counters wrap.
    std::uint32_t before = overflow_count;
    if (sr & TIM_SR_UIF) {
        TIM2_SR.write(~TIM_SR_UIF);  // write 0 to clear; the other flags keep their value
        overflow_count = static_cast<std::uint16_t>(before + 1);
    }
    if (sr & TIM_SR_CC1IF) {
        // Reading CCR1 clears CC1IF: no write to the status register is needed for it.
        std::uint32_t captured = TIM2_CCR1.read() & 0xFFFFu;
        // When this entry also counts an overflow, a capture taken after it holds a count
        // just past 0 and belongs to the new period; one taken just before it holds a count
        // near the top and belongs to the period before, or its stamp would be 65536 ticks
        // (328 ms) late.
        std::uint32_t high = before;
        if ((sr & TIM_SR_UIF) && captured < CAPTURE_BEFORE_OVERFLOW) ++high;
        std::uint32_t pos = ring_pos;
        pulse_ring[pos] = (high << 16) | captured;
        ++pos;
        if (pos > ring_window + (RING_SPARE - 1u)) pos = 0;
        ring_pos = static_cast<std::uint16_t>(pos);
        PIN_LED.write(LED_ON);
        led_ticks = LED_ON_TICKS;
        PIN_PIEZO.toggle();  // a click
    }
}

void meas_tick() {
    std::uint16_t window = static_cast<std::uint16_t>(count_window_ticks - 1);
    if (window == 0) {
        if (ring_window == 0) {
            count_result = (std::uint32_t(overflow_count) << 16) | (TIM2_CNT.read() & 0xFFFFu);
            TIM2_CNT.write(0);
            overflow_count = 0;
        }
        window = COUNT_WINDOW_TICKS;
    }
    count_window_ticks = window;
    std::uint16_t led = static_cast<std::uint16_t>(led_ticks - 1);
    led_ticks = led;
    if (led == 0) PIN_LED.write(LED_OFF);
}

std::uint32_t pulse_live_count() {
    std::uint32_t high = meas_load_once(overflow_count);
    std::uint32_t low = TIM2_CNT.read() & 0xFFFFu;
    return (high << 16) | low;
}
