// Pulse acquisition: time stamps in the ring, counting windows, the LED and the click.
#include "measure/pulse.hpp"

#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"
#include "startup/main_loop.hpp"
#include "ui/keys.hpp"

class Pulses : public BoardTest {
  protected:
    Pulses() {
        clock_init();
        nvic_set_grouping(0x600);
        nvic_set_system_priority(SYSHANDLER_SYSTICK, 1, 0);
        keys_init();  // the tick scans the keys: their port's clock on
        systick_start(10000);
        pulse_input_init();
    }
    bool pa7_odr() const { return board.gpioa.odr(7); }
};

TEST_F(Pulses, StampsOfPulsesOneSecondApartDifferBy200000) {
    meas_set_mode(INTEG_MEDIUM);
    board.tube.every(sim::seconds(1));
    idle(sim::seconds(5.5));
    ASSERT_EQ(ring_pos, 5u);
    for (unsigned i = 1; i < 5; ++i) EXPECT_EQ(pulse_ring[i] - pulse_ring[i - 1], 200'000u) << i;
}

TEST_F(Pulses, StampsCountFiveMicrosecondTicksFromTheModeChange) {
    // The prescaler is in force at once: no 8 MHz run up to a first overflow, and no overflow
    // counted that no 5 us time has earned. The mode is set twice, as a change of
    // integration in the menu does after start-up.
    for (std::uint8_t mode : {INTEG_SHORT, INTEG_MEDIUM, INTEG_LONG, INTEG_SHORT}) {
        SCOPED_TRACE(testing::Message() << "mode " << int(mode));
        board.tube.off();
        meas_set_mode(mode);
        idle(sim::ms(20));  // past the 8.2 ms an 8 MHz counter would take to overflow
        EXPECT_EQ(overflow_count, 0u);
        EXPECT_NEAR(double(TIM2_CNT.read() & 0xFFFFu), 4000, 1);  // 20 ms of 5 us
        board.tube.every(sim::ms(30));
        idle(sim::ms(31));
        ASSERT_EQ(ring_pos, 1u);
        EXPECT_NEAR(double(pulse_ring[0]), 10000, 2);  // 50 ms after the mode change
    }
}

TEST_F(Pulses, ShortModeUsesEightySlotsAndWraps) {
    meas_set_mode(INTEG_SHORT);
    board.tube.every(sim::ms(1));
    idle(sim::us(80'500));
    EXPECT_EQ(ring_pos, 0u);  // 80 pulses: slots 0..79, then back to 0
    EXPECT_EQ(ring_window, 40u);
    idle(sim::ms(1));
    EXPECT_EQ(ring_pos, 1u);
    EXPECT_EQ(pulse_ring[80], 0u);  // beyond the short ring: never written
}

TEST_F(Pulses, EnteringAPulseWindowModeClearsTheWholeRing) {
    meas_set_mode(INTEG_LONG);
    board.tube.every(sim::us(200));
    idle(sim::ms(100));  // 500 pulses: every one of the 440 slots written
    for (unsigned i = 0; i < PULSE_RING_SLOTS; ++i) ASSERT_NE(pulse_ring[i], 0u) << i;
    board.tube.off();
    meas_set_mode(INTEG_SHORT);
    for (unsigned i = 0; i < PULSE_RING_SLOTS; ++i) ASSERT_EQ(pulse_ring[i], 0u) << i;
    EXPECT_EQ(ring_pos, 0u);
}

// One entry that sees both flags: the overflow is counted first, and a capture taken just
// after it is stamped in the new period, one taken just before it in the old.
class OverflowAndCapture : public Pulses {
  protected:
    // A pulse `offset` from the counter's next overflow, with the handler held off until
    // both have happened.
    void pulse_near_overflow(double offset_ms) {
        meas_set_mode(INTEG_SHORT);
        nvic_enable_irq(TIM2_IRQ, 0);
        idle(sim::ms(20));  // past the first overflow: the 200 kHz prescaler is in force
        double to_overflow_us = 5.0 * (0x10000u - (TIM2_CNT.read() & 0xFFFFu));
        before = overflow_count;
        board.tube.every(sim::us(to_overflow_us + offset_ms * 1000));
        idle(sim::us(to_overflow_us + 1500));
        board.tube.off();
        ASSERT_TRUE(TIM2_SR.read() & TIM_SR_UIF);
        ASSERT_TRUE(TIM2_SR.read() & TIM_SR_CC1IF);
        nvic_enable_irq(TIM2_IRQ, 1);
        ASSERT_EQ(overflow_count, before + 1);
    }
    std::uint16_t before = 0;
};

TEST_F(OverflowAndCapture, ACaptureJustAfterTheOverflowIsStampedInTheNewPeriod) {
    pulse_near_overflow(+1.0);
    EXPECT_EQ(pulse_ring[0] >> 16, overflow_count);
    EXPECT_NEAR(double(pulse_ring[0] & 0xFFFFu), 200, 2);  // 1 ms is 200 ticks
}

TEST_F(OverflowAndCapture, ACaptureJustBeforeTheOverflowKeepsItsPeriod) {
    pulse_near_overflow(-1.0);
    EXPECT_EQ(pulse_ring[0] >> 16, before);
    EXPECT_NEAR(double(pulse_ring[0] & 0xFFFFu), 0x10000 - 200, 2);
}

TEST_F(Pulses, CountingModeReportsWindowsLargerThanTheCounter) {
    meas_set_mode(INTEG_NONE);
    EXPECT_EQ(count_window_ticks, 4000u);
    board.tube.burst(70'000, sim::seconds(100));
    idle_ticks(3000);
    EXPECT_EQ(count_result, 0u);  // the first window has not closed yet
    idle_ticks(1000);
    EXPECT_EQ(count_result, 70'000u);
    idle_ticks(4000);  // nothing in the next window
    EXPECT_EQ(count_result, 0u);
    EXPECT_EQ(overflow_count, 0u);
}

TEST_F(Pulses, TheLedGoesOutSixTicksAfterTheLastPulse) {
    meas_set_mode(INTEG_MEDIUM);
    EXPECT_FALSE(board.led.lit());
    board.tube.every(sim::ms(50));
    idle(sim::ms(52));
    EXPECT_TRUE(board.led.lit());
    for (int i = 0; i < 20; ++i) {
        idle(sim::ms(10));
        ASSERT_TRUE(board.led.lit()) << i;  // a pulse every 50 ms keeps it lit
    }
    board.tube.off();
    std::uint32_t t0 = tick_count;
    while (board.led.lit()) idle(sim::us(500));
    // The last pulse reloaded 6 ticks; the sixth tick after it puts the LED out.
    EXPECT_GE(tick_count - t0, 5u);
    EXPECT_LE(tick_count - t0, 6u);
}

TEST_F(Pulses, EachCapturedPulseInvertsPa7) {
    meas_set_mode(INTEG_SHORT);
    bool start = pa7_odr();
    board.tube.every(sim::ms(5));
    idle(sim::ms(5.5));
    EXPECT_NE(pa7_odr(), start);
    idle(sim::ms(5));
    EXPECT_EQ(pa7_odr(), start);
}

TEST_F(Pulses, AModeAboveThreeMeasuresInTheDefaultMode) {
    meas_set_mode(7);
    EXPECT_EQ(ring_window, 100u);
    meas_set_mode(0x100 | INTEG_LONG);  // only the low byte counts
    EXPECT_EQ(ring_window, 400u);
}
