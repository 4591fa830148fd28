/* The core test program: small cases that use only the Cortex-M3 core and its system
   control space, each recording what it saw in eight words of the results array. The
   same program runs on the bench (STM32F103 map) and on QEMU (MPS2 AN385 map); the host
   compares the two arrays word by word. */
#ifndef CORE_H
#define CORE_H
#include <stdint.h>

#include "cases.h"

#define WORDS_PER_CASE 8

#define REG(a) (*(volatile uint32_t*)(a))
#define REG8(a) (*(volatile uint8_t*)(a))
#define STK_CTRL REG(0xE000E010)
#define STK_LOAD REG(0xE000E014)
#define STK_VAL REG(0xE000E018)
#define NVIC_ISER REG(0xE000E100)
#define NVIC_ICER REG(0xE000E180)
#define NVIC_ISPR REG(0xE000E200)
#define NVIC_ICPR REG(0xE000E280)
#define NVIC_IABR REG(0xE000E300)
#define NVIC_IPR(n) REG8(0xE000E400 + (n))
#define SCB_ICSR REG(0xE000ED04)
#define SCB_AIRCR REG(0xE000ED0C)
#define SCB_SCR REG(0xE000ED10)
#define SCB_CCR REG(0xE000ED14)
#define SCB_SHPR(exc) REG8(0xE000ED18 + (exc)-4)
#define SCB_SHCSR REG(0xE000ED24)
#define SCB_CFSR REG(0xE000ED28)
#define SCB_HFSR REG(0xE000ED2C)
#define SCB_MMFAR REG(0xE000ED34)
#define SCB_BFAR REG(0xE000ED38)
#define NVIC_STIR REG(0xE000EF00)

#define ICSR_PENDSVSET (1u << 28)
#define ICSR_PENDSVCLR (1u << 27)
#define ICSR_PENDSTSET (1u << 26)
#define ICSR_PENDSTCLR (1u << 25)
#define CCR_STKALIGN (1u << 9)
#define CCR_DIV_0_TRP (1u << 4)
#define CCR_UNALIGN_TRP (1u << 3)
#define SHCSR_USGFAULTENA (1u << 18)
#define SHCSR_BUSFAULTENA (1u << 17)

#define EXC_HARDFAULT 3
#define EXC_BUSFAULT 5
#define EXC_USAGEFAULT 6
#define EXC_SVCALL 11
#define EXC_PENDSV 14
#define EXC_SYSTICK 15
#define EXC_IRQ0 16

/* Interrupt lines no peripheral drives on either board while the case runs. */
#define IRQ_A 24
#define IRQ_B 25
#define IRQ_C 26

typedef void (*handler_fn)(void);
/* The handler each exception runs; the vector table dispatches through it. */
extern handler_fn volatile core_handlers[64];

/* What the fault handler saw: the frame's address, EXC_RETURN, the exception and the
   fault status registers at entry. */
struct fault_seen {
    uint32_t count, exc, frame_pc, xpsr, cfsr, hfsr, bfar, shcsr;
};
extern volatile struct fault_seen core_fault;
/* Where the fault handler makes the faulting code resume (0: end the case). */
extern volatile uint32_t core_resume;
/* When set, the fault handler puts it in the stacked r0 and returns to the faulting
   instruction, to run it again (a fix-up-and-retry handler). */
extern volatile uint32_t core_retry_r0;
void core_fault_handler(void); /* records into core_fault, resumes at core_resume */

/* An exception log: each handler appends its number. */
extern volatile uint32_t core_log[16];
extern volatile uint32_t core_log_len;
void core_log_exc(void);
uint32_t core_log_word(unsigned first); /* four entries from `first`, a byte each */

static inline uint32_t ipsr(void) {
    uint32_t v;
    __asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
static inline uint32_t get_basepri(void) {
    uint32_t v;
    __asm volatile("mrs %0, basepri" : "=r"(v));
    return v;
}
static inline void set_basepri(uint32_t v) {
    __asm volatile("msr basepri, %0" ::"r"(v) : "memory");
}
static inline void set_basepri_max(uint32_t v) {
    __asm volatile("msr basepri_max, %0" ::"r"(v) : "memory");
}
static inline uint32_t get_faultmask(void) {
    uint32_t v;
    __asm volatile("mrs %0, faultmask" : "=r"(v));
    return v;
}
static inline uint32_t get_primask(void) {
    uint32_t v;
    __asm volatile("mrs %0, primask" : "=r"(v));
    return v;
}
static inline void irq_off(void) {
    __asm volatile("cpsid i" ::: "memory");
}
static inline void irq_on(void) {
    __asm volatile("cpsie i" ::: "memory");
}
static inline void fault_off(void) {
    __asm volatile("cpsid f" ::: "memory");
}
static inline void fault_on(void) {
    __asm volatile("cpsie f" ::: "memory");
}
static inline void barrier(void) {
    __asm volatile("dsb\n isb" ::: "memory");
}
static inline void wfi(void) {
    __asm volatile("wfi" ::: "memory");
}
/* A short pause in which a pended exception of enough priority is surely taken. */
void core_settle(void);

#define CASE_DECLARE(name) void case_##name(uint32_t* w);
CORE_CASES(CASE_DECLARE)

#endif
