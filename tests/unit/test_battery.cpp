// The battery sampler: ten readings, their scaled mean in dev_state.battery, every 30 s.
#include <vector>

#include "board/battery.hpp"
#include "board/board.hpp"
#include "core/device_state.hpp"
#include "fixture.hpp"
#include "hw/cpu.hpp"
#include "hw/registers.hpp"
#include "startup/main_loop.hpp"
#include "ui/keys.hpp"

class Battery : public BoardTest {
  protected:
    Battery() {
        clock_init();
        adc_init();
    }

    // One main-loop pass at the given tick (SysTick is not running: the test sets the tick).
    void pass_at(std::uint32_t tick) {
        tick_count = tick;
        battery_job();
    }

    // A whole measurement from step 0: each reading is converted from the divider level
    // given, collected two ticks after its start, then the value is computed. Returns the
    // tick of the computation.
    std::uint32_t measure(const std::vector<std::uint16_t>& readings, std::uint32_t tick) {
        for (std::uint16_t counts : readings) {
            board.battery.set_counts(counts);
            pass_at(tick);  // start
            idle(sim::us(300));
            tick += 2;
            pass_at(tick);  // collect
        }
        pass_at(tick);  // compute
        return tick;
    }
};

TEST_F(Battery, ValueIsTheTruncatedMeanScaledTo2465) {
    struct Case {
        std::vector<std::uint16_t> readings;
        std::int32_t value;
    };
    const std::vector<std::uint16_t> sum_6319 = {632, 632, 632, 632, 632, 632, 632, 632, 632, 631};
    const Case cases[] = {
        {std::vector<std::uint16_t>(10, 4095), 2465},
        {std::vector<std::uint16_t>(10, 0), 0},
        {std::vector<std::uint16_t>(10, 631), 379},
        {std::vector<std::uint16_t>(10, 632), 380},
        {std::vector<std::uint16_t>(10, 665), 400},
        {std::vector<std::uint16_t>(10, 666), 400},
        {std::vector<std::uint16_t>(10, 667), 401},
        {sum_6319, 379},  // mean 631.9 is truncated to 631 before scaling
    };
    std::uint32_t tick = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        tick = measure(c.readings, tick);
        EXPECT_EQ(dev_state.battery, c.value);
        // The next measurement starts from a cleared sum once its period is over.
        tick += 3000;
        pass_at(tick);
    }
}

TEST_F(Battery, ValueIsMinusOneUntilTheFirstMeasurementIsComplete) {
    board.battery.set_counts(4095);
    std::uint32_t tick = 0;
    for (int reading = 0; reading < 10; ++reading) {
        pass_at(tick);
        idle(sim::us(300));
        tick += 2;
        pass_at(tick);
        EXPECT_EQ(dev_state.battery, -1) << "after reading " << reading + 1;
    }
    pass_at(tick);
    EXPECT_EQ(dev_state.battery, 2465);
}

TEST_F(Battery, AReadingIsCollectedTwoTicksAfterItsStart) {
    // The second start falls on the last tick before the counter wraps.
    for (std::uint32_t k : {100u, 0xFFFF'FFFFu}) {
        SCOPED_TRACE(k);
        pass_at(k);  // start
        idle(sim::us(300));
        ASSERT_TRUE(ADC1_SR.read() & ADC_SR_EOC);
        pass_at(k + 1);  // even the very next tick is too early
        pass_at(k + 1);
        EXPECT_TRUE(ADC1_SR.read() & ADC_SR_EOC);
        pass_at(k + 2);  // collected: reading DR clears EOC
        EXPECT_FALSE(ADC1_SR.read() & ADC_SR_EOC);
    }
    EXPECT_EQ(board.adc1.conversions(), 2u);
}

TEST_F(Battery, TheNextMeasurementStarts3000TicksAfterAComputation) {
    board.battery.set_counts(632);
    // Computed 1000 ticks before the wrap of tick_count: the period runs across it.
    const std::uint32_t t = measure(std::vector<std::uint16_t>(10, 632), 0xFFFF'FC18u - 20);
    ASSERT_EQ(t, 0xFFFF'FC18u);
    ASSERT_EQ(dev_state.battery, 380);
    const std::uint64_t started = board.adc1.conversions();

    board.battery.set_counts(4095);
    for (std::uint32_t dt : {0u, 1u, 1000u, 2999u}) {
        pass_at(t + dt);
        EXPECT_EQ(board.adc1.conversions(), started) << "at t + " << dt;
    }
    pass_at(t + 3000);  // back to step 0; the conversion starts on the next pass
    EXPECT_EQ(board.adc1.conversions(), started);
    pass_at(t + 3000);
    EXPECT_EQ(board.adc1.conversions(), started + 1);
    EXPECT_EQ(dev_state.battery, 380);  // the old value stays until the new one is computed
}

TEST_F(Battery, WithTheSysTickTheFirstValueIsReadyWithin30Ticks) {
    board.battery.set_counts(2048);
    keys_init();  // the tick scans the keys: their port's clock on
    systick_start(10000);
    // The main loop's pattern: one step per pass, then sleep until the next interrupt.
    for (;;) {
        battery_job();
        if (dev_state.battery != -1) break;
        cpu::wfi();
    }
    EXPECT_GE(tick_count, 20u);
    EXPECT_LE(tick_count, 30u);
    EXPECT_EQ(dev_state.battery, 1232);  // mean 2048: 2048 x 24650 / 40950 = 1232.7
    EXPECT_EQ(board.adc1.conversions(), 10u);
}

TEST_F(Battery, ReadingsOfAStuckConverterAreAddedAsMinusOne) {
    board.adc1.set_stuck(true);
    measure(std::vector<std::uint16_t>(10, 2048), 0);
    // Ten times -1 in unsigned 32-bit arithmetic sum to 2^32 - 10; its tenth, 429496728,
    // times 24650 wraps to 4294927856, and divided by 40950 that gives 104882.
    EXPECT_EQ(dev_state.battery, 104882);
}
