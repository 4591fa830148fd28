// Clock tree, interrupt priorities, SysTick and the watchdog, through the models.
#include "board/board.hpp"

#include "fixture.hpp"
#include "hw/registers.hpp"
#include "startup/main_loop.hpp"
#include "ui/keys.hpp"

using BoardSetup = BoardTest;

TEST_F(BoardSetup, ClockInitSwitchesToTheCrystalAndStopsHsi) {
    clock_init();
    EXPECT_EQ(board.rcc.system_clock(), 1u);  // SWS = HSE
    EXPECT_EQ(RCC_CFGR.read(), 0x0400'C001u | (1u << 2));
    EXPECT_EQ(FLASH_ACR.read() & 0x17u, 0x10u);
    EXPECT_EQ(SCB_VTOR.read(), 0x0800'0000u);
    EXPECT_FALSE(RCC_CR.read() & RCC_CR_HSION);
    EXPECT_EQ(board.rcc.adc_prescaler(), 8u);
}

TEST_F(BoardSetup, WithoutCrystalClockInitGivesUpAndTheCoreStaysOnHsi) {
    board.settings.hse_fitted = false;
    sim::Cycles start = board.timeline.now();
    clock_init();
    EXPECT_EQ(board.rcc.system_clock(), 0u);
    EXPECT_TRUE(RCC_CR.read() & RCC_CR_HSION);  // HSI cannot stop while it drives SYSCLK
    // 8192 polls of RCC_CR, each at least one bus access.
    EXPECT_GE(board.timeline.now() - start, 8192 * sim::HostCore::ACCESS_CYCLES);
    EXPECT_LT(board.timeline.now() - start, sim::ms(20));
}

TEST_F(BoardSetup, PriorityBytesLeaveTheirNeighboursAlone) {
    nvic_set_grouping(0x600);
    EXPECT_EQ(SCB_AIRCR.read() & 0xFFFFu, 0x0600u);
    NVIC_IPR[7].write(0xF0E0D0C0);
    nvic_set_priority(28, 0, 0);
    EXPECT_EQ(NVIC_IPR[7].read(), 0xF0E0D000u);
    nvic_set_priority(28, 1, 2);
    EXPECT_EQ(NVIC_IPR[7].read(), 0xF0E0D0A0u);

    SCB_SHPR3.write(0x00E0D0C0);
    nvic_set_system_priority(SYSHANDLER_SYSTICK, 1, 0);
    EXPECT_EQ(SCB_SHPR3.read(), 0x80E0D0C0u);
}

TEST_F(BoardSetup, Tim2PreemptsSysTickAndNotTheOtherWayRound) {
    nvic_set_grouping(0x600);
    nvic_set_system_priority(SYSHANDLER_SYSTICK, 1, 0);
    nvic_set_priority(28, 0, 0);
    nvic_enable_irq(28, 1);
    EXPECT_TRUE(board.scs.enabled(28));

    board.scs.activate(sim::EXC_SYSTICK);
    board.scs.set_pending(sim::EXC_IRQ0 + 28);
    EXPECT_EQ(board.scs.next_exception(board.scs.execution_priority()), sim::EXC_IRQ0 + 28);
    board.scs.deactivate(sim::EXC_SYSTICK);

    board.scs.activate(sim::EXC_IRQ0 + 28);
    board.scs.set_pending(sim::EXC_SYSTICK);
    EXPECT_EQ(board.scs.next_exception(board.scs.execution_priority()), 0u);
    board.scs.deactivate(sim::EXC_IRQ0 + 28);
    board.scs.activate(sim::EXC_SYSTICK);  // leave nothing pending for the handlers
    board.scs.deactivate(sim::EXC_SYSTICK);
    board.scs.activate(sim::EXC_IRQ0 + 28);
    board.scs.deactivate(sim::EXC_IRQ0 + 28);
}

TEST_F(BoardSetup, NvicOperationsAreSingleBitStores) {
    nvic_enable_irq(28, 1);
    EXPECT_TRUE(board.scs.enabled(28));
    EXPECT_EQ(NVIC_ISER[0].read(), 0x1000'0000u);
    nvic_enable_irq(28, 0);
    EXPECT_FALSE(board.scs.enabled(28));
    NVIC_ISPR[0].write(0x1000'0000);  // disabled: stays pending, not taken
    EXPECT_TRUE(board.scs.pending(sim::EXC_IRQ0 + 28));
    EXPECT_EQ(core.taken(sim::EXC_IRQ0 + 28), 0u);
    nvic_clear_pending(28);
    EXPECT_FALSE(board.scs.pending(sim::EXC_IRQ0 + 28));
}

TEST_F(BoardSetup, TheTickIsTenPointZeroZeroOneMilliseconds) {
    keys_init();  // the tick scans the keys: their port's clock on
    systick_start(10000);
    sim::Cycles start = board.timeline.now();
    // 10001 reference cycles of 1 MHz are 80008 core cycles.
    core.idle_until(start + 100 * 80'008 - 16);
    EXPECT_EQ(tick_count, 99u);
    core.idle_until(start + 100 * 80'008 + 64);
    EXPECT_EQ(tick_count, 100u);
    EXPECT_EQ(STK_LOAD.read(), 10000u);
    EXPECT_EQ(STK_CTRL.read() & 7u, STK_CTRL_TICKINT | STK_CTRL_ENABLE);  // HCLK / 8
}

TEST_F(BoardSetup, WatchdogResetsAbout1_64SecondsAfterTheLastRefresh) {
    watchdog_start(2, 0x0FFF);
    idle(sim::seconds(1.0));
    watchdog_refresh();
    idle(sim::seconds(1.63));
    EXPECT_EQ(board.resets(sim::ResetCause::Watchdog), 0u);
    idle(sim::seconds(0.02));
    EXPECT_EQ(board.resets(sim::ResetCause::Watchdog), 1u);
}

// The board's table of models is its bus: every block on the bus is a row, at its base, and
// every row's block is where the row says.
TEST(BoardModels, TheTableIsTheBusMap) {
    sim::Board b;
    for (const sim::Bus::Range& r : b.bus.ranges()) {
        bool row = false;
        for (const sim::Board::Model& m : b.models())
            row = row || (r.name == m.name && r.base == m.base);
        EXPECT_TRUE(row) << r.name << " is on the bus but not in the table";
    }
    for (const sim::Board::Model& m : b.models()) {
        const sim::Bus::Range* r = b.bus.find(m.base);
        ASSERT_NE(r, nullptr) << m.name;
        EXPECT_EQ(r->name, m.name);
        if (m.block) {
            EXPECT_EQ(r->device, m.block) << m.name;
        }
    }
}
