#include "board/battery.hpp"

#include "board/pins.hpp"
#include "core/device_state.hpp"
#include "core/tick.hpp"
#include "hw/registers.hpp"

namespace {

constexpr std::uint32_t CAL_POLL_LIMIT = 100000;

constexpr std::uint8_t BATTERY_SAMPLES = 10;
// Steps 0..19 start (even) and collect (odd) the samples; then compute, then wait.
constexpr std::uint8_t BATTERY_STEP_COMPUTE = 2 * BATTERY_SAMPLES;
constexpr std::uint8_t BATTERY_STEP_WAIT = BATTERY_STEP_COMPUTE + 1;
// A reading is collected once the tick has moved on by 2: more than a full tick, far longer
// than the 252 us a conversion takes.
constexpr std::uint32_t BATTERY_SETTLE_TICKS = 2;
constexpr std::uint32_t BATTERY_PERIOD_TICKS = 3000;
// Full scale 4095 maps to 2465: mean * 24650 / 40950, integers only.
constexpr std::uint32_t BATTERY_SCALE_MUL = 24650;
constexpr std::uint32_t BATTERY_SCALE_DIV = 40950;

std::uint8_t battery_step;
std::uint32_t battery_sum;
std::uint32_t battery_sample_tick;
std::uint32_t battery_done_tick;

// RSTCAL and CAL are cleared by the hardware when done; a converter that never finishes
// is used all the same.
void adc_wait_cleared(std::uint32_t bit) {
    for (std::uint32_t n = 0; n < CAL_POLL_LIMIT; ++n)
        if (!(ADC1_CR2.read() & bit)) return;
}

}  // namespace

void adc_init() {
    RCC_APB2ENR.set(PIN_BATTERY.port.clock_enable | RCC_APB2ENR_ADC1EN);
    PIN_BATTERY.configure(GPIO_ANALOG);
    ADC1_CR1.clear(ADC_CR1_DUALMOD | ADC_CR1_SCAN);
    ADC1_CR2.clear(ADC_CR2_CONT | ADC_CR2_ALIGN | ADC_CR2_EXTSEL);
    ADC1_CR2.set(ADC_CR2_EXTSEL);  // 111: the SWSTART bit triggers the regular sequence
    ADC1_SQR1.clear(ADC_SQR1_L);
    ADC1_SMPR2.write(ADC_SMPR2_SMP5);  // 239.5 cycles: 252 us per conversion at 1 MHz
    ADC1_SQR3.modify(ADC_SQR3_SQ1, BATTERY_ADC_CHANNEL);
    ADC1_CR2.set(ADC_CR2_ADON);
    // ADON is held for longer than the two ADC cycles calibration needs while RSTCAL runs.
    ADC1_CR2.set(ADC_CR2_RSTCAL);
    adc_wait_cleared(ADC_CR2_RSTCAL);
    ADC1_CR2.set(ADC_CR2_CAL);
    adc_wait_cleared(ADC_CR2_CAL);
}

void adc_start() {
    // A second write of ADON would start a conversion too, but only if no other bit changes;
    // the software trigger is explicit.
    ADC1_CR2.set(ADC_CR2_EXTTRIG | ADC_CR2_SWSTART);
}

std::int32_t adc_result() {
    if (!(ADC1_SR.read() & ADC_SR_EOC)) return -1;
    return static_cast<std::int32_t>(ADC1_DR.read());
}

void battery_job() {
    if (battery_step < BATTERY_STEP_COMPUTE) {
        if ((battery_step & 1u) == 0) {
            adc_start();
            battery_sample_tick = tick_count;
            ++battery_step;
        } else if (tick_count - battery_sample_tick >= BATTERY_SETTLE_TICKS) {
            // -1 from a conversion that has not finished is added as it is.
            battery_sum += static_cast<std::uint32_t>(adc_result());
            ++battery_step;
        }
    } else if (battery_step == BATTERY_STEP_COMPUTE) {
        dev_state.battery = static_cast<std::int32_t>(battery_sum / BATTERY_SAMPLES *
                                                      BATTERY_SCALE_MUL / BATTERY_SCALE_DIV);
        battery_done_tick = tick_count;
        battery_step = BATTERY_STEP_WAIT;
        battery_sum = 0;
    } else if (tick_count - battery_done_tick >= BATTERY_PERIOD_TICKS) {
        battery_step = 0;
    }
}
