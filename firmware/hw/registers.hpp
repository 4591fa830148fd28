// Every register the firmware touches, by its name in the STM32F10x reference manual
// (RM0008) and the Cortex-M3 programming manual (PM0056), with the bits it needs.
#pragma once
#include <cstdint>

#include "hw/reg.hpp"

// ---- RCC: reset and clock control ---------------------------------------------------
inline constexpr std::uint32_t RCC_BASE = 0x4002'1000;
inline constexpr hw::Reg32 RCC_CR{RCC_BASE + 0x00};
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr hw::Reg32 RCC_CFGR{RCC_BASE + 0x04};
inline constexpr std::uint32_t RCC_CFGR_SW_POS = 0;
inline constexpr std::uint32_t RCC_CFGR_SW = 3u << RCC_CFGR_SW_POS;
inline constexpr std::uint32_t RCC_CFGR_SW_HSE = 1u << RCC_CFGR_SW_POS;
inline constexpr std::uint32_t RCC_CFGR_HPRE = 0xFu << 4;  // 0xxx: SYSCLK not divided
inline constexpr std::uint32_t RCC_CFGR_PPRE1 = 7u << 8;   // 0xx: HCLK not divided
inline constexpr std::uint32_t RCC_CFGR_PPRE2 = 7u << 11;  // 0xx: HCLK not divided
inline constexpr std::uint32_t RCC_CFGR_ADCPRE_POS = 14;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE = 3u << RCC_CFGR_ADCPRE_POS;
inline constexpr std::uint32_t RCC_CFGR_ADCPRE_DIV8 = 3u << RCC_CFGR_ADCPRE_POS;
inline constexpr std::uint32_t RCC_CFGR_MCO_POS = 24;
inline constexpr std::uint32_t RCC_CFGR_MCO = 7u << RCC_CFGR_MCO_POS;
inline constexpr std::uint32_t RCC_CFGR_MCO_SYSCLK = 4u << RCC_CFGR_MCO_POS;
inline constexpr hw::Reg32 RCC_APB2RSTR{RCC_BASE + 0x0C};
inline constexpr hw::Reg32 RCC_APB1RSTR{RCC_BASE + 0x10};
inline constexpr std::uint32_t RCC_APB1RSTR_TIM2RST = 1u << 0;
inline constexpr hw::Reg32 RCC_AHBENR{RCC_BASE + 0x14};
inline constexpr hw::Reg32 RCC_APB2ENR{RCC_BASE + 0x18};
inline constexpr std::uint32_t RCC_APB2ENR_IOPAEN = 1u << 2;
inline constexpr std::uint32_t RCC_APB2ENR_IOPBEN = 1u << 3;
inline constexpr std::uint32_t RCC_APB2ENR_ADC1EN = 1u << 9;
inline constexpr hw::Reg32 RCC_APB1ENR{RCC_BASE + 0x1C};
inline constexpr std::uint32_t RCC_APB1ENR_TIM2EN = 1u << 0;
inline constexpr std::uint32_t RCC_APB1ENR_TIM3EN = 1u << 1;
inline constexpr std::uint32_t RCC_APB1ENR_BKPEN = 1u << 27;
inline constexpr std::uint32_t RCC_APB1ENR_PWREN = 1u << 28;
inline constexpr hw::Reg32 RCC_BDCR{RCC_BASE + 0x20};
inline constexpr std::uint32_t RCC_BDCR_LSEON = 1u << 0;
inline constexpr std::uint32_t RCC_BDCR_LSERDY = 1u << 1;
inline constexpr std::uint32_t RCC_BDCR_LSEBYP = 1u << 2;
inline constexpr std::uint32_t RCC_BDCR_RTCSEL_0 = 1u << 8;
inline constexpr std::uint32_t RCC_BDCR_RTCSEL_1 = 1u << 9;
inline constexpr std::uint32_t RCC_BDCR_RTCSEL = RCC_BDCR_RTCSEL_0 | RCC_BDCR_RTCSEL_1;
inline constexpr std::uint32_t RCC_BDCR_RTCEN = 1u << 15;
inline constexpr std::uint32_t RCC_BDCR_BDRST = 1u << 16;
inline constexpr hw::Reg32 RCC_CSR{RCC_BASE + 0x24};

// ---- FLASH interface -----------------------------------------------------------------
inline constexpr hw::Reg32 FLASH_ACR{0x4002'2000};
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 7u << 0;  // 000: zero wait states
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;

// ---- GPIO ports ----------------------------------------------------------------------
inline constexpr std::uint32_t GPIOA_BASE = 0x4001'0800;
inline constexpr std::uint32_t GPIOB_BASE = 0x4001'0C00;
inline constexpr hw::Reg32 GPIOA_CRL{GPIOA_BASE + 0x00};
inline constexpr hw::Reg32 GPIOA_CRH{GPIOA_BASE + 0x04};
inline constexpr hw::Reg32 GPIOA_IDR{GPIOA_BASE + 0x08};
inline constexpr hw::Reg32 GPIOA_ODR{GPIOA_BASE + 0x0C};
inline constexpr hw::Reg32 GPIOA_BSRR{GPIOA_BASE + 0x10};
inline constexpr hw::Reg32 GPIOA_BRR{GPIOA_BASE + 0x14};
inline constexpr hw::Reg32 GPIOB_CRL{GPIOB_BASE + 0x00};
inline constexpr hw::Reg32 GPIOB_CRH{GPIOB_BASE + 0x04};
inline constexpr hw::Reg32 GPIOB_IDR{GPIOB_BASE + 0x08};
inline constexpr hw::Reg32 GPIOB_ODR{GPIOB_BASE + 0x0C};
inline constexpr hw::Reg32 GPIOB_BSRR{GPIOB_BASE + 0x10};
inline constexpr hw::Reg32 GPIOB_BRR{GPIOB_BASE + 0x14};
// Configuration nibbles (CNF1:0 MODE1:0) of GPIOx_CRL/CRH.
inline constexpr std::uint32_t GPIO_ANALOG = 0x0;
inline constexpr std::uint32_t GPIO_INPUT_FLOATING = 0x4;
inline constexpr std::uint32_t GPIO_INPUT_PULL = 0x8;
inline constexpr std::uint32_t GPIO_OUTPUT_10MHZ = 0x1;
inline constexpr std::uint32_t GPIO_AF_OUTPUT_10MHZ = 0x9;
// Each pin has a 4-bit field: pins 0-7 in GPIOx_CRL, pins 8-15 in GPIOx_CRH.
inline constexpr std::uint32_t GPIO_CR_FIELD = 0xF;
constexpr std::uint32_t gpio_cr_shift(std::uint32_t pin) {
    return 4u * (pin % 8u);
}
// The same nibble for the pins first..last of one configuration register.
constexpr std::uint32_t gpio_cr_fields(std::uint32_t first, std::uint32_t last,
                                       std::uint32_t nibble) {
    std::uint32_t v = 0;
    for (std::uint32_t pin = first; pin <= last; ++pin) v |= nibble << gpio_cr_shift(pin);
    return v;
}
// A pin's bit in GPIOx_IDR, GPIOx_ODR, GPIOx_BRR and the set half of GPIOx_BSRR (BSy).
constexpr std::uint32_t gpio_bit(std::uint32_t pin) {
    return 1u << pin;
}
// A pin's bit in the reset half of GPIOx_BSRR (BRy).
constexpr std::uint32_t gpio_bsrr_reset(std::uint32_t pin) {
    return 1u << (pin + 16u);
}

// ---- General-purpose timers TIM2 and TIM3 ---------------------------------------------
// The registers are 16 bits wide on 32-bit boundaries; the firmware accesses them as words.
inline constexpr std::uint32_t TIM2_BASE = 0x4000'0000;
inline constexpr std::uint32_t TIM3_BASE = 0x4000'0400;
inline constexpr hw::Reg32 TIM2_CR1{TIM2_BASE + 0x00};
inline constexpr hw::Reg32 TIM2_SMCR{TIM2_BASE + 0x08};
inline constexpr hw::Reg32 TIM2_DIER{TIM2_BASE + 0x0C};
inline constexpr hw::Reg32 TIM2_SR{TIM2_BASE + 0x10};
inline constexpr hw::Reg32 TIM2_EGR{TIM2_BASE + 0x14};
inline constexpr hw::Reg32 TIM2_CCMR1{TIM2_BASE + 0x18};
inline constexpr hw::Reg32 TIM2_CCER{TIM2_BASE + 0x20};
inline constexpr hw::Reg32 TIM2_CNT{TIM2_BASE + 0x24};
inline constexpr hw::Reg32 TIM2_PSC{TIM2_BASE + 0x28};
inline constexpr hw::Reg32 TIM2_ARR{TIM2_BASE + 0x2C};
inline constexpr hw::Reg32 TIM2_CCR1{TIM2_BASE + 0x34};
inline constexpr hw::Reg32 TIM3_CR1{TIM3_BASE + 0x00};
inline constexpr hw::Reg32 TIM3_CCMR1{TIM3_BASE + 0x18};
inline constexpr hw::Reg32 TIM3_CCER{TIM3_BASE + 0x20};
inline constexpr hw::Reg32 TIM3_CNT{TIM3_BASE + 0x24};
inline constexpr hw::Reg32 TIM3_PSC{TIM3_BASE + 0x28};
inline constexpr hw::Reg32 TIM3_ARR{TIM3_BASE + 0x2C};
inline constexpr hw::Reg32 TIM3_CCR1{TIM3_BASE + 0x34};
inline constexpr hw::Reg32 TIM3_CCR2{TIM3_BASE + 0x38};
inline constexpr std::uint32_t TIM_CR1_CEN = 1u << 0;
inline constexpr std::uint32_t TIM_CR1_URS = 1u << 2;
inline constexpr std::uint32_t TIM_CR1_ARPE = 1u << 7;
inline constexpr std::uint32_t TIM_EGR_UG = 1u << 0;
inline constexpr std::uint32_t TIM_DIER_UIE = 1u << 0;
inline constexpr std::uint32_t TIM_DIER_CC1IE = 1u << 1;
inline constexpr std::uint32_t TIM_SR_UIF = 1u << 0;
inline constexpr std::uint32_t TIM_SR_CC1IF = 1u << 1;
inline constexpr std::uint32_t TIM_SR_CC1OF = 1u << 9;
inline constexpr std::uint32_t TIM_CCER_CC1E = 1u << 0;
inline constexpr std::uint32_t TIM_CCER_CC1P = 1u << 1;
inline constexpr std::uint32_t TIM_CCER_CC2E = 1u << 4;
inline constexpr std::uint32_t TIM_CCER_CC2P = 1u << 5;
inline constexpr std::uint32_t TIM_CCER_CC3E = 1u << 8;
inline constexpr std::uint32_t TIM_CCER_CC3P = 1u << 9;
inline constexpr std::uint32_t TIM_CCER_CC4E = 1u << 12;
inline constexpr std::uint32_t TIM_CCER_CC4P = 1u << 13;
// Every implemented bit of TIMx_CCER: enable and polarity of the four channels.
inline constexpr std::uint32_t TIM_CCER_ALL = TIM_CCER_CC1E | TIM_CCER_CC1P | TIM_CCER_CC2E |
                                              TIM_CCER_CC2P | TIM_CCER_CC3E | TIM_CCER_CC3P |
                                              TIM_CCER_CC4E | TIM_CCER_CC4P;
// TIMx_CCMR1, channel 1 in the low byte and channel 2 in the high byte; in input capture
// mode the bits above CCxS are ICxPSC and ICxF instead of OCxFE..OCxCE.
inline constexpr std::uint32_t TIM_CCMR1_CC1S = 3u << 0;
inline constexpr std::uint32_t TIM_CCMR1_CC1S_TI1 = 1u << 0;  // input, IC1 mapped on TI1
inline constexpr std::uint32_t TIM_CCMR1_OC1FE = 1u << 2;
inline constexpr std::uint32_t TIM_CCMR1_OC1PE = 1u << 3;
inline constexpr std::uint32_t TIM_CCMR1_OC1M = 7u << 4;
inline constexpr std::uint32_t TIM_CCMR1_OC1M_PWM1 = 6u << 4;
inline constexpr std::uint32_t TIM_CCMR1_OC1CE = 1u << 7;
inline constexpr std::uint32_t TIM_CCMR1_IC1PSC = 3u << 2;
inline constexpr std::uint32_t TIM_CCMR1_IC1F_POS = 4;
inline constexpr std::uint32_t TIM_CCMR1_IC1F = 0xFu << TIM_CCMR1_IC1F_POS;
inline constexpr std::uint32_t TIM_CCMR1_CC2S = 3u << 8;
inline constexpr std::uint32_t TIM_CCMR1_OC2FE = 1u << 10;
inline constexpr std::uint32_t TIM_CCMR1_OC2PE = 1u << 11;
inline constexpr std::uint32_t TIM_CCMR1_OC2M = 7u << 12;
inline constexpr std::uint32_t TIM_CCMR1_OC2M_PWM1 = 6u << 12;
inline constexpr std::uint32_t TIM_CCMR1_OC2CE = 1u << 15;
// All of channel 1's bits, and all of channel 2's.
inline constexpr std::uint32_t TIM_CCMR1_CH1 =
    TIM_CCMR1_CC1S | TIM_CCMR1_OC1FE | TIM_CCMR1_OC1PE | TIM_CCMR1_OC1M | TIM_CCMR1_OC1CE;
inline constexpr std::uint32_t TIM_CCMR1_CH2 =
    TIM_CCMR1_CC2S | TIM_CCMR1_OC2FE | TIM_CCMR1_OC2PE | TIM_CCMR1_OC2M | TIM_CCMR1_OC2CE;
inline constexpr std::uint32_t TIM_SMCR_ETF_POS = 8;
inline constexpr std::uint32_t TIM_SMCR_ETF = 0xFu << TIM_SMCR_ETF_POS;
inline constexpr std::uint32_t TIM_SMCR_ETPS = 3u << 12;  // 00: prescaler off
inline constexpr std::uint32_t TIM_SMCR_ECE = 1u << 14;
inline constexpr std::uint32_t TIM_SMCR_ETP = 1u << 15;

// ---- ADC1 ----------------------------------------------------------------------------
inline constexpr std::uint32_t ADC1_BASE = 0x4001'2400;
inline constexpr hw::Reg32 ADC1_SR{ADC1_BASE + 0x00};
inline constexpr hw::Reg32 ADC1_CR1{ADC1_BASE + 0x04};
inline constexpr hw::Reg32 ADC1_CR2{ADC1_BASE + 0x08};
inline constexpr hw::Reg32 ADC1_SMPR2{ADC1_BASE + 0x10};
inline constexpr hw::Reg32 ADC1_SQR1{ADC1_BASE + 0x2C};
inline constexpr hw::Reg32 ADC1_SQR3{ADC1_BASE + 0x34};
inline constexpr hw::Reg32 ADC1_DR{ADC1_BASE + 0x4C};
inline constexpr std::uint32_t ADC_SR_EOC = 1u << 1;
inline constexpr std::uint32_t ADC_CR1_SCAN = 1u << 8;
inline constexpr std::uint32_t ADC_CR1_DUALMOD = 0xFu << 16;
inline constexpr std::uint32_t ADC_CR2_ADON = 1u << 0;
inline constexpr std::uint32_t ADC_CR2_CONT = 1u << 1;
inline constexpr std::uint32_t ADC_CR2_CAL = 1u << 2;
inline constexpr std::uint32_t ADC_CR2_RSTCAL = 1u << 3;
inline constexpr std::uint32_t ADC_CR2_ALIGN = 1u << 11;
inline constexpr std::uint32_t ADC_CR2_EXTSEL = 7u << 17;
inline constexpr std::uint32_t ADC_CR2_EXTTRIG = 1u << 20;
inline constexpr std::uint32_t ADC_CR2_SWSTART = 1u << 22;
inline constexpr std::uint32_t ADC_SQR1_L = 0xFu << 20;
inline constexpr std::uint32_t ADC_SMPR2_SMP5 = 7u << 15;
inline constexpr std::uint32_t ADC_SQR3_SQ1 = 0x1Fu << 0;

// ---- Backup domain: PWR, BKP, RTC ----------------------------------------------------
inline constexpr hw::Reg32 PWR_CR{0x4000'7000};
inline constexpr std::uint32_t PWR_CR_DBP = 1u << 8;
inline constexpr std::uint32_t BKP_BASE = 0x4000'6C00;
// BKP_DRn lies 4 x n bytes from the start of the block, n = 1..10.
inline constexpr hw::RegArray<std::uint16_t> BKP_DR{BKP_BASE};
inline constexpr std::uint32_t RTC_BASE = 0x4000'2800;
inline constexpr hw::Reg16 RTC_CRL{RTC_BASE + 0x04};
inline constexpr hw::Reg16 RTC_PRLH{RTC_BASE + 0x08};
inline constexpr hw::Reg16 RTC_PRLL{RTC_BASE + 0x0C};
inline constexpr hw::Reg16 RTC_CNTH{RTC_BASE + 0x18};
inline constexpr hw::Reg16 RTC_CNTL{RTC_BASE + 0x1C};
inline constexpr std::uint16_t RTC_CRL_RSF = 1u << 3;
inline constexpr std::uint16_t RTC_CRL_CNF = 1u << 4;
inline constexpr std::uint16_t RTC_CRL_RTOFF = 1u << 5;

// ---- Independent watchdog ------------------------------------------------------------
inline constexpr hw::Reg32 IWDG_KR{0x4000'3000};
inline constexpr hw::Reg32 IWDG_PR{0x4000'3004};
inline constexpr hw::Reg32 IWDG_RLR{0x4000'3008};
inline constexpr std::uint32_t IWDG_KEY_UNLOCK = 0x5555;
inline constexpr std::uint32_t IWDG_KEY_REFRESH = 0xAAAA;
inline constexpr std::uint32_t IWDG_KEY_START = 0xCCCC;

// ---- Cortex-M3 system control space ---------------------------------------------------
inline constexpr hw::Reg32 STK_CTRL{0xE000'E010};
inline constexpr hw::Reg32 STK_LOAD{0xE000'E014};
inline constexpr hw::Reg32 STK_VAL{0xE000'E018};
inline constexpr std::uint32_t STK_CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t STK_CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t STK_CTRL_CLKSOURCE = 1u << 2;
inline constexpr std::uint32_t STK_CTRL_COUNTFLAG = 1u << 16;
inline constexpr hw::RegArray<std::uint32_t> NVIC_ISER{0xE000'E100};
inline constexpr hw::RegArray<std::uint32_t> NVIC_ICER{0xE000'E180};
inline constexpr hw::RegArray<std::uint32_t> NVIC_ISPR{0xE000'E200};
inline constexpr hw::RegArray<std::uint32_t> NVIC_ICPR{0xE000'E280};
inline constexpr hw::RegArray<std::uint32_t> NVIC_IPR{0xE000'E400};
inline constexpr hw::Reg32 SCB_ICSR{0xE000'ED04};
inline constexpr hw::Reg32 SCB_VTOR{0xE000'ED08};
inline constexpr hw::Reg32 SCB_AIRCR{0xE000'ED0C};
inline constexpr std::uint32_t SCB_AIRCR_VECTKEY = 0x05FAu << 16;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP_POS = 8;
inline constexpr std::uint32_t SCB_AIRCR_PRIGROUP = 7u << SCB_AIRCR_PRIGROUP_POS;
inline constexpr hw::Reg32 SCB_CCR{0xE000'ED14};
// SCB_SHPR1..3 are NVIC-style priority words for the system handlers 4..15.
inline constexpr hw::RegArray<std::uint32_t> SCB_SHPR{0xE000'ED18};
inline constexpr hw::Reg32 SCB_SHPR1 = SCB_SHPR[0];
inline constexpr hw::Reg32 SCB_SHPR2 = SCB_SHPR[1];
inline constexpr hw::Reg32 SCB_SHPR3 = SCB_SHPR[2];
