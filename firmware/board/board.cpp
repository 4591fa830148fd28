#include "board/board.hpp"

#include "hw/registers.hpp"

namespace {
constexpr std::uint32_t HSE_POLL_LIMIT = 8192;
// SYSCLK from HSE, HPRE/PPRE1/PPRE2 = /1 (all 0), ADCCLK 8 MHz / 8 = 1 MHz, MCO = SYSCLK
// (the pin is not configured for it).
constexpr std::uint32_t CFGR_HSE_8MHZ =
    RCC_CFGR_SW_HSE | RCC_CFGR_ADCPRE_DIV8 | RCC_CFGR_MCO_SYSCLK;
// Prefetch on, LATENCY 0: 8 MHz needs no wait state.
constexpr std::uint32_t FLASH_ACR_PREFETCH_ZERO_WAIT = FLASH_ACR_PRFTBE;
constexpr std::uint32_t FLASH_BASE_ADDR = 0x0800'0000;

// The priority byte for a pre-emption and sub-priority under the current PRIGROUP; the
// STM32F10x implements the top four bits of each byte.
std::uint8_t priority_byte(std::uint8_t preempt, std::uint8_t sub) {
    std::uint32_t prigroup = (SCB_AIRCR.read() & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_POS;
    std::uint32_t preempt_bits = 7 - prigroup;
    if (preempt_bits > 4) preempt_bits = 4;
    std::uint32_t sub_bits = 4 - preempt_bits;
    std::uint32_t prio = (std::uint32_t(preempt) << sub_bits) | (sub & ((1u << sub_bits) - 1));
    return static_cast<std::uint8_t>(prio << 4);
}
}  // namespace

void clock_init() {
    RCC_CR.clear(RCC_CR_HSEON);
    RCC_CR.clear(RCC_CR_HSEBYP);  // a crystal, not an external clock
    RCC_CR.set(RCC_CR_HSEON);
    // Without a crystal the core stays on HSI: the switch below then does not happen.
    for (std::uint32_t i = 0; i < HSE_POLL_LIMIT; ++i)
        if (RCC_CR.read() & RCC_CR_HSERDY) break;
    FLASH_ACR.write(FLASH_ACR_PREFETCH_ZERO_WAIT);
    RCC_CFGR.write(CFGR_HSE_8MHZ);
    RCC_CR.clear(RCC_CR_HSION);  // refused by the hardware while HSI drives SYSCLK
    SCB_VTOR.write(FLASH_BASE_ADDR);
}

void nvic_set_grouping(std::uint32_t group) {
    SCB_AIRCR.write(SCB_AIRCR_VECTKEY | group);
}

void nvic_set_priority(std::uint8_t irq, std::uint8_t preempt, std::uint8_t sub) {
    std::uint32_t shift = 8u * (irq % 4u);
    NVIC_IPR[irq / 4u].modify(0xFFu << shift, std::uint32_t(priority_byte(preempt, sub)) << shift);
}

void nvic_enable_irq(std::uint8_t irq, std::uint8_t enable) {
    std::uint32_t bit = 1u << (irq % 32u);
    if (enable)
        NVIC_ISER[irq / 32u].write(bit);
    else
        NVIC_ICER[irq / 32u].write(bit);
}

void nvic_clear_pending(std::uint8_t irq) {
    NVIC_ICPR[irq / 32u].write(1u << (irq % 32u));
}

void nvic_set_system_priority(std::uint32_t handler, std::uint8_t preempt, std::uint8_t sub) {
    hw::Reg32 shpr = SCB_SHPR[(handler >> 6) & 3u];
    std::uint32_t shift = 8u * ((handler >> 8) & 3u);
    shpr.clear(0xFFu << shift);
    shpr.set(std::uint32_t(priority_byte(preempt, sub)) << shift);
}

void systick_start(std::uint32_t reload) {
    STK_LOAD.write(reload);
    STK_CTRL.set(STK_CTRL_TICKINT);
    STK_CTRL.set(STK_CTRL_ENABLE);  // CLKSOURCE 0: HCLK / 8
}

void watchdog_start(std::uint8_t prescaler, std::uint16_t reload) {
    IWDG_KR.write(IWDG_KEY_UNLOCK);
    IWDG_PR.write(prescaler);
    IWDG_RLR.write(reload);
    IWDG_KR.write(IWDG_KEY_REFRESH);
    IWDG_KR.write(IWDG_KEY_START);
}

void watchdog_refresh() {
    IWDG_KR.write(IWDG_KEY_REFRESH);
}
