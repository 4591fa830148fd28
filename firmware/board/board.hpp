// Microcontroller set-up: clock tree, interrupt priorities, SysTick and the watchdog.
#pragma once
#include <cstdint>

// Identifier of the SysTick handler for nvic_set_system_priority: bits 7:6 select
// SCB_SHPR3 (2), bits 9:8 its byte 3.
inline constexpr std::uint32_t SYSHANDLER_SYSTICK = 0x0002'C39A;
inline constexpr std::uint8_t TIM2_IRQ = 28;

void clock_init();
void nvic_set_grouping(std::uint32_t group);
void nvic_set_priority(std::uint8_t irq, std::uint8_t preempt, std::uint8_t sub);
void nvic_enable_irq(std::uint8_t irq, std::uint8_t enable);
void nvic_clear_pending(std::uint8_t irq);
void nvic_set_system_priority(std::uint32_t handler, std::uint8_t preempt, std::uint8_t sub);
void systick_start(std::uint32_t reload);
void watchdog_start(std::uint8_t prescaler, std::uint16_t reload);
void watchdog_refresh();
