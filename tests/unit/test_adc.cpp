// ADC1 set-up, single conversions of PA5, and the converter model's checks.
#include <functional>
#include <string>

#include "board/battery.hpp"
#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"

class Adc : public BoardTest {
  protected:
    Adc() { clock_init(); }  // ADCCLK = 8 MHz / 8 = 1 MHz
};

TEST_F(Adc, InitConfiguresASingleConversionOfChannel5AndCalibrates) {
    // Leftovers that the set-up has to clear: scan, dual mode, continuous, left alignment,
    // another trigger, a longer sequence, another channel.
    RCC_APB2ENR.set(RCC_APB2ENR_ADC1EN);
    ADC1_CR1.write(ADC_CR1_SCAN | (6u << 16));
    ADC1_CR2.write(ADC_CR2_CONT | ADC_CR2_ALIGN | (2u << 17));
    ADC1_SQR1.write(3u << 20);
    ADC1_SQR3.write(0x1Fu | (4u << 5));
    RCC_APB2ENR.write(0);

    adc_init();

    EXPECT_EQ(RCC_APB2ENR.read() & (RCC_APB2ENR_IOPAEN | RCC_APB2ENR_ADC1EN),
              RCC_APB2ENR_IOPAEN | RCC_APB2ENR_ADC1EN);
    EXPECT_EQ(board.gpioa.nibble(5), 0x0u);
    EXPECT_EQ(ADC1_CR1.read(), 0u);
    // On, SWSTART selected as the trigger; RSTCAL and CAL have finished before the return.
    EXPECT_EQ(ADC1_CR2.read(), ADC_CR2_ADON | (7u << 17));
    EXPECT_EQ(ADC1_SQR1.read(), 0u);
    EXPECT_EQ(ADC1_SMPR2.read(), 7u << 15);
    EXPECT_EQ(ADC1_SQR3.read(), (4u << 5) | 5u);
    // Calibration ran with the converter on and after the reset calibration had finished.
    EXPECT_TRUE(board.adc1.calibrated());
    EXPECT_EQ(board.adc1.conversions(), 0u);
}

TEST_F(Adc, AConversionTakes252MicrosecondsAndReadingItClearsEoc) {
    adc_init();
    EXPECT_EQ(adc_result(), -1);  // nothing converted yet

    board.battery.set_counts(1234);
    adc_start();
    EXPECT_EQ(board.adc1.conversions(), 1u);
    idle(sim::us(250));
    EXPECT_EQ(adc_result(), -1);
    idle(sim::us(2));
    EXPECT_TRUE(ADC1_SR.read() & ADC_SR_EOC);
    EXPECT_EQ(adc_result(), 1234);
    EXPECT_FALSE(ADC1_SR.read() & ADC_SR_EOC);
    EXPECT_EQ(adc_result(), -1);

    // Each start converts again, with the level the divider gives now.
    for (std::uint16_t counts : {0, 4095, 2048}) {
        board.battery.set_counts(counts);
        adc_start();
        idle(sim::us(253));
        EXPECT_EQ(adc_result(), counts);
    }
    EXPECT_EQ(board.adc1.conversions(), 4u);
}

TEST_F(Adc, AStuckConverterEndsEachCalibrationPollAfter100000Reads) {
    board.adc1.set_stuck(true);
    adc_init();
    // Both flags still set: the set-up gave up on each and went on.
    EXPECT_EQ(ADC1_CR2.read() & (ADC_CR2_RSTCAL | ADC_CR2_CAL), ADC_CR2_RSTCAL | ADC_CR2_CAL);
    // Two polls of 100000 reads, plus the eight read-modify-writes of the set-up and the
    // read of CR2 above.
    EXPECT_GE(board.adc1.reads(), 200'000u);
    EXPECT_LE(board.adc1.reads(), 200'000u + 9u);
    EXPECT_FALSE(board.adc1.calibrated());

    adc_start();
    idle(sim::ms(50));
    EXPECT_EQ(adc_result(), -1);
}

TEST_F(Adc, ModelStartsAConversionOnARewriteOfAdonWithNothingElseChanged) {
    adc_init();
    board.battery.set_counts(77);
    const std::uint32_t cr2 = ADC1_CR2.read();
    ADC1_CR2.write(cr2 | ADC_CR2_CONT);  // another bit changes: no conversion
    ADC1_CR2.write(cr2);
    idle(sim::us(300));
    EXPECT_EQ(board.adc1.conversions(), 0u);
    EXPECT_EQ(adc_result(), -1);
    ADC1_CR2.write(cr2);  // ADON again, alone
    idle(sim::us(300));
    EXPECT_EQ(board.adc1.conversions(), 1u);
    EXPECT_EQ(adc_result(), 77);
}

TEST_F(Adc, ModelReportsWhatTheConverterWouldGetWrong) {
    struct Case {
        const char* what;
        std::function<void()> misuse;
        const char* fault;
    };
    const Case cases[] = {
        {"register write with the ADC1 clock off", [] { ADC1_CR2.write(ADC_CR2_ADON); },
         "clock is off"},
        {"conversion of PA5 as a floating input",
         [this] {
             adc_init();
             GPIOA_CRL.modify(0xFu << 20, 0x4u << 20);
             adc_start();
             idle(sim::us(300));
             adc_result();
         },
         "not in analog mode"},
        {"a result left unread when the next one ends",
         [this] {
             adc_init();
             for (int i = 0; i < 2; ++i) {
                 adc_start();
                 idle(sim::us(300));
             }
         },
         "overwritten"},
        {"calibration at once after power-up",
         [] {
             RCC_APB2ENR.set(RCC_APB2ENR_ADC1EN);
             ADC1_CR2.write(ADC_CR2_ADON);
             ADC1_CR2.write(ADC_CR2_ADON | ADC_CR2_CAL);
         },
         "two ADC cycles"},
        {"software start without the trigger selected",
         [] {
             RCC_APB2ENR.set(RCC_APB2ENR_ADC1EN);
             ADC1_CR2.write(ADC_CR2_ADON);
             ADC1_CR2.write(ADC_CR2_ADON | ADC_CR2_SWSTART);
         },
         "not the selected trigger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        board.system_reset();
        clock_init();
        c.misuse();
        ASSERT_EQ(board.faults().size(), 1u);
        EXPECT_NE(board.faults()[0].find(c.fault), std::string::npos) << board.faults()[0];
        board.clear_faults();
    }
}
