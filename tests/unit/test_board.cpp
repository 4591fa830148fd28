// Clock tree, NVIC and SysTick set-up, and the watchdog, through the models.
#include "board/board.hpp"

#include "fixture.hpp"
#include "hw/registers.hpp"

using Board61 = BoardTest;

TEST_F(Board61, ClockInitSwitchesToTheCrystal) {
    clock_init();
    EXPECT_EQ(board.rcc.system_clock(), 1u);
    EXPECT_EQ(RCC_CFGR.read(), 0x0400'C001u | (1u << 2));
    EXPECT_EQ(FLASH_ACR.read() & 0x1Fu, 0x10u);
    EXPECT_EQ(SCB_VTOR.read(), 0x0800'0000u);
    EXPECT_FALSE(RCC_CR.read() & RCC_CR_HSION);
}
