/* Exception entry and return, priorities, nesting and tail-chaining, the masks, SVC,
   PendSV, SysTick, STIR, ICSR, the exclusive monitor, WFI and IT blocks. */
#include "core.h"

/* ---- what the probe handlers saw ---------------------------------------------------- */
volatile uint32_t probe_sp, probe_lr, probe_pre, probe_post, probe_after;
volatile uint32_t probe_frame[8];
volatile uint32_t count_a, count_b, count_systick;

__attribute__((naked)) static void probe_handler(void) {
    __asm volatile(
        "mov r0, sp\n"
        "ldr r1, =probe_sp\n"
        "str r0, [r1]\n"
        "ldr r1, =probe_lr\n"
        "str lr, [r1]\n"
        "ldr r1, =probe_frame\n"
        "ldm r0, {r0, r2, r3, r12}\n"
        "stm r1!, {r0, r2, r3, r12}\n"
        "mov r0, sp\n"
        "add r0, r0, #16\n"
        "ldm r0, {r0, r2, r3, r12}\n"
        "stm r1!, {r0, r2, r3, r12}\n"
        "bx lr\n");
}

static void count_a_handler(void) {
    ++count_a;
}
static void count_b_handler(void) {
    ++count_b;
}
static void count_systick_handler(void) {
    ++count_systick;
}

static void irq_setup(unsigned irq, uint8_t priority, handler_fn fn) {
    NVIC_IPR(irq) = priority;
    core_handlers[EXC_IRQ0 + irq] = fn;
    NVIC_ISER = 1u << irq;
}
static void irq_pend(unsigned irq) {
    NVIC_ISPR = 1u << irq;
}

/* SVC with the stack pointer `drop` bytes below an 8-byte boundary. */
static void svc_at(uint32_t drop) {
    __asm volatile(
        "mov r2, sp\n"
        "bic r3, r2, #7\n"
        "sub r3, r3, %0\n"
        "mov sp, r3\n"
        "ldr r1, =probe_pre\n"
        "str r3, [r1]\n"
        "svc #1\n"
        "mov r3, sp\n"
        "ldr r1, =probe_post\n"
        "str r3, [r1]\n"
        "mov sp, r2\n" ::"r"(drop)
        : "r1", "r2", "r3", "memory");
}

/* The frame's place and the stacked xPSR's alignment bit, with STKALIGN on and off. */
void case_frame_align(uint32_t* w) {
    core_handlers[EXC_SVCALL] = probe_handler;
    svc_at(4);
    w[0] = probe_pre - probe_sp;
    w[1] = probe_frame[7] & (1u << 9);
    unsigned back = probe_post == probe_pre;
    svc_at(0);
    w[2] = probe_pre - probe_sp;
    w[3] = probe_frame[7] & (1u << 9);
    back |= (probe_post == probe_pre) << 1;
    SCB_CCR = 0;
    svc_at(4);
    w[4] = probe_pre - probe_sp;
    w[5] = probe_frame[7] & (1u << 9);
    back |= (probe_post == probe_pre) << 2;
    SCB_CCR = CCR_STKALIGN;
    w[6] = back;
    w[7] = probe_lr;
}

/* The stacked registers, the return address and the SVC's number. */
void case_svc_frame(uint32_t* w) {
    core_handlers[EXC_SVCALL] = probe_handler;
    __asm volatile(
        "ldr r0, =0x10101010\n"
        "ldr r1, =0x21212121\n"
        "ldr r2, =0x32323232\n"
        "ldr r3, =0x43434343\n"
        "ldr r12, =0xC5C5C5C5\n"
        "svc #0x42\n"
        "1: adr.w r0, 1b\n"
        "ldr r1, =probe_after\n"
        "str r0, [r1]\n" ::
            : "r0", "r1", "r2", "r3", "r12", "memory");
    for (int i = 0; i < 5; ++i) w[i] = probe_frame[i];
    w[5] = probe_frame[6] - probe_after;
    w[6] = *(const uint16_t*)(probe_frame[6] - 2) & 0xFF;
    w[7] = probe_frame[7] & 0xFF0001FF; /* flags, T, IPSR of the interrupted code */
}

/* Pending exceptions are taken by group priority, then by number. */
void case_priority_order(uint32_t* w) {
    irq_off();
    irq_setup(IRQ_A, 0x80, core_log_exc);
    irq_setup(IRQ_B, 0x40, core_log_exc);
    irq_setup(IRQ_C, 0xC0, core_log_exc);
    SCB_SHPR(EXC_PENDSV) = 0x80;
    core_handlers[EXC_PENDSV] = core_log_exc;
    irq_pend(IRQ_C);
    irq_pend(IRQ_A);
    SCB_ICSR = ICSR_PENDSVSET;
    irq_pend(IRQ_B);
    irq_on();
    core_settle();
    w[0] = core_log_word(0);
    w[1] = core_log_len;
    /* All of one priority: by exception number. */
    irq_off();
    core_log_len = 0;
    NVIC_IPR(IRQ_A) = NVIC_IPR(IRQ_B) = NVIC_IPR(IRQ_C) = 0x80;
    SCB_SHPR(EXC_SYSTICK) = 0x80;
    core_handlers[EXC_SYSTICK] = core_log_exc;
    irq_pend(IRQ_C);
    irq_pend(IRQ_B);
    SCB_ICSR = ICSR_PENDSTSET;
    irq_pend(IRQ_A);
    irq_on();
    core_settle();
    w[2] = core_log_word(0);
    w[3] = core_log_len;
    /* PRIGROUP 5: priorities 0x90 and 0x80 share group 2, so neither pre-empts. */
    irq_off();
    core_log_len = 0;
    SCB_AIRCR = 0x05FA0000 | (5u << 8);
    NVIC_IPR(IRQ_A) = 0x80;
    NVIC_IPR(IRQ_B) = 0x90;
    irq_pend(IRQ_A);
    irq_pend(IRQ_B);
    irq_on();
    core_settle();
    w[4] = core_log_word(0);
    w[5] = SCB_AIRCR & 0x700;
    SCB_AIRCR = 0x05FA0000;
    w[6] = SCB_AIRCR & 0x700;
    w[7] = core_log_len;
}

/* ---- nesting ----------------------------------------------------------------------- */
volatile uint32_t nest_lr, nest_iabr, nest_pend_higher_first;
static unsigned outer_irq, inner_irq, later_irq;

static void outer_body(void) {
    core_log_exc();
    irq_pend(inner_irq); /* higher priority: pre-empts at once */
    core_settle();
    irq_pend(later_irq); /* lower priority: waits for the return, then tail-chains */
    core_settle();
    core_log_exc();
}
__attribute__((used)) void inner_body(void) {
    core_log_exc();
    nest_iabr = NVIC_IABR;
}
__attribute__((naked)) static void inner_handler(void) {
    __asm volatile(
        "ldr r0, =nest_lr\n"
        "str lr, [r0]\n"
        "b inner_body\n");
}

void case_nesting(uint32_t* w) {
    outer_irq = IRQ_B;
    inner_irq = IRQ_A;
    later_irq = IRQ_C;
    irq_setup(IRQ_B, 0x80, outer_body);
    irq_setup(IRQ_A, 0x40, inner_handler);
    irq_setup(IRQ_C, 0xC0, core_log_exc);
    irq_pend(IRQ_B);
    core_settle();
    core_settle();
    w[0] = core_log_word(0);
    w[1] = core_log_word(4);
    w[2] = core_log_len;
    w[3] = nest_lr;
    w[4] = (nest_iabr >> IRQ_A) & 7;
    w[5] = NVIC_IABR;
    /* Same priority: no pre-emption, the second runs after the first. */
    core_log_len = 0;
    NVIC_IPR(IRQ_A) = 0x80;
    irq_pend(IRQ_B);
    core_settle();
    core_settle();
    w[6] = core_log_word(0);
    w[7] = core_log_word(4);
}

/* ---- ICSR ----------------------------------------------------------------------------- */
#define ICSR_SEEN (0x1FFu | 1u << 11 | 0x1FFu << 12 | 1u << 22)
/* RETTOBASE means something in Handler mode only. */
#define ICSR_THREAD (ICSR_SEEN & ~(1u << 11))
volatile uint32_t icsr_outer_before, icsr_outer_after, icsr_inner;

static void icsr_inner_body(void) {
    icsr_inner = SCB_ICSR & ICSR_SEEN;
}
static void icsr_outer_body(void) {
    icsr_outer_before = SCB_ICSR & ICSR_SEEN;
    irq_pend(IRQ_A);
    core_settle();
    icsr_outer_after = SCB_ICSR & ICSR_SEEN;
}

void case_icsr(uint32_t* w) {
    w[0] = SCB_ICSR & ICSR_THREAD; /* nothing pending or active */
    irq_off();
    irq_setup(IRQ_B, 0x80, icsr_outer_body);
    irq_setup(IRQ_A, 0x40, icsr_inner_body);
    irq_pend(IRQ_B);
    w[1] = SCB_ICSR & ICSR_THREAD; /* VECTPENDING, ISRPENDING */
    SCB_SHPR(EXC_PENDSV) = 0x00;
    core_handlers[EXC_PENDSV] = core_log_exc;
    SCB_ICSR = ICSR_PENDSVSET;
    w[2] = SCB_ICSR & ICSR_THREAD; /* the highest-priority pending one */
    w[3] = SCB_ICSR & ICSR_PENDSVSET;
    irq_on();
    core_settle();
    w[4] = icsr_outer_before; /* VECTACTIVE, RETTOBASE */
    w[5] = icsr_inner;        /* the running one, nested */
    w[6] = icsr_outer_after;
    w[7] = SCB_ICSR & (ICSR_THREAD | ICSR_PENDSVSET);
}

/* ---- masks --------------------------------------------------------------------------- */
static void set_primask_handler(void) {
    ++count_a;
    irq_off();
}
static void set_faultmask_handler(void) {
    ++count_a;
    fault_off();
}

void case_primask(uint32_t* w) {
    irq_off();
    irq_setup(IRQ_A, 0x80, count_a_handler);
    count_a = 0;
    irq_pend(IRQ_A);
    core_settle();
    w[0] = count_a;
    w[1] = get_primask();
    irq_on();
    core_settle();
    w[2] = count_a;
    /* PRIMASK set in a handler stays set after its return. */
    core_handlers[EXC_IRQ0 + IRQ_A] = set_primask_handler;
    irq_pend(IRQ_A);
    core_settle();
    w[3] = get_primask();
    w[4] = count_a;
    irq_on();
    /* PRIMASK leaves SVC's priority above it: SVC cannot be taken, see svc_escalate. */
    w[5] = (NVIC_ISPR >> IRQ_A) & 1;
}

void case_faultmask(uint32_t* w) {
    irq_setup(IRQ_A, 0x00, count_a_handler);
    count_a = 0;
    fault_off();
    irq_pend(IRQ_A);
    core_settle();
    w[0] = count_a;
    w[1] = get_faultmask();
    fault_on();
    core_settle();
    w[2] = count_a;
    /* Exception return clears FAULTMASK. */
    core_handlers[EXC_IRQ0 + IRQ_A] = set_faultmask_handler;
    irq_pend(IRQ_A);
    core_settle();
    w[3] = get_faultmask();
    w[4] = count_a;
    fault_on();
}

void case_basepri(uint32_t* w) {
    irq_setup(IRQ_A, 0x80, count_a_handler);
    irq_setup(IRQ_B, 0x40, count_b_handler);
    count_a = count_b = 0;
    set_basepri(0x80);
    irq_pend(IRQ_A);
    irq_pend(IRQ_B);
    core_settle();
    w[0] = count_a | count_b << 8; /* B taken, A masked */
    set_basepri_max(0xC0);         /* a lower priority: ignored */
    w[1] = get_basepri();
    set_basepri_max(0x40);
    w[2] = get_basepri();
    set_basepri(0);
    core_settle();
    w[3] = count_a;
    /* A value within the bits not implemented: with 4 bits it reads 0 and masks nothing. */
    count_a = 0;
    NVIC_IPR(IRQ_A) = 0x00;
    set_basepri(0x05);
    irq_pend(IRQ_A);
    core_settle();
    w[4] = count_a;
    w[5] = get_basepri();
    set_basepri(0xFF);
    w[6] = get_basepri();
    set_basepri(0);
    w[7] = get_basepri();
}

/* How many priority bits exist: the unimplemented low bits read 0. */
void case_priority_bits(uint32_t* w) {
    NVIC_IPR(IRQ_A) = 0xFF;
    w[0] = NVIC_IPR(IRQ_A);
    SCB_SHPR(EXC_PENDSV) = 0xFF;
    w[1] = SCB_SHPR(EXC_PENDSV);
    NVIC_IPR(IRQ_A) = 0x50;
    w[2] = NVIC_IPR(IRQ_A);
    SCB_SHPR(EXC_SVCALL) = 0xA0;
    w[3] = SCB_SHPR(EXC_SVCALL) | (REG(0xE000ED1C) & 0xFF000000);
    w[4] = REG(0xE000E400 + (IRQ_A & ~3u)) >> (8 * (IRQ_A & 3));
}

/* ---- SVC and PendSV ------------------------------------------------------------------ */
volatile uint32_t svc_saw_pendsv;
static void svc_pends(void) {
    core_log_exc();
    SCB_ICSR = ICSR_PENDSVSET;
    core_settle();
    svc_saw_pendsv = (SCB_ICSR >> 28) & 1;
    core_log_exc();
}

void case_pendsv(uint32_t* w) {
    SCB_SHPR(EXC_SVCALL) = 0x40;
    SCB_SHPR(EXC_PENDSV) = 0xC0;
    core_handlers[EXC_SVCALL] = svc_pends;
    core_handlers[EXC_PENDSV] = core_log_exc;
    __asm volatile("svc #7" ::: "memory");
    core_settle();
    w[0] = core_log_word(0);
    w[1] = core_log_len;
    w[2] = svc_saw_pendsv;
    /* PENDSVCLR takes the pending state back. */
    irq_off();
    core_log_len = 0;
    SCB_ICSR = ICSR_PENDSVSET;
    w[3] = (SCB_ICSR >> 28) & 1;
    SCB_ICSR = ICSR_PENDSVCLR;
    w[4] = (SCB_ICSR >> 28) & 1;
    irq_on();
    core_settle();
    w[5] = core_log_len;
}

/* ---- SysTick -------------------------------------------------------------------------- */
static uint32_t wait_countflag(void) {
    for (uint32_t i = 0; i < 2000000; ++i)
        if (STK_CTRL & (1u << 16)) return 1;
    return 0;
}

void case_systick(uint32_t* w) {
    STK_LOAD = 0xFFFFFFFF;
    w[0] = STK_LOAD; /* 24 bits */
    STK_VAL = 0x1234;
    w[1] = STK_VAL | (STK_CTRL & (1u << 16)); /* any write clears VAL and COUNTFLAG */
    /* Long enough that QEMU's timer cannot wrap again between the two reads. */
    STK_LOAD = 99999;
    STK_CTRL = 5;
    w[2] = wait_countflag();
    STK_CTRL = 4;                 /* stopped, so that no further wrap sets it again */
    w[3] = STK_CTRL & (1u << 16); /* cleared by the read that saw it */
    uint32_t ok = 1;
    for (int i = 0; i < 50; ++i)
        if (STK_VAL > 99999) ok = 0;
    w[4] = ok;
    /* A lower reload value is used at the next reload only. */
    STK_CTRL = 0;
    STK_LOAD = 0xFFFFFF;
    STK_VAL = 0;
    STK_CTRL = 5;
    for (uint32_t i = 0; i < 100000 && STK_VAL == 0; ++i) {
    } /* counting down from the reload value */
    STK_LOAD = 10;
    w[5] = STK_VAL > 10;
    /* Stopped, the counter holds. */
    STK_CTRL = 0;
    uint32_t v = STK_VAL;
    core_settle();
    w[6] = STK_VAL == v;
    STK_LOAD = 0;
    STK_VAL = 0;
    STK_CTRL = 5; /* LOAD 0: the counter stays at 0 and never sets COUNTFLAG */
    core_settle();
    w[7] = STK_CTRL & (1u << 16);
    STK_CTRL = 0;
}

void case_systick_irq(uint32_t* w) {
    count_systick = 0;
    core_handlers[EXC_SYSTICK] = count_systick_handler;
    STK_LOAD = 999;
    STK_VAL = 0;
    STK_CTRL = 7;
    for (uint32_t i = 0; i < 10 && count_systick < 3; ++i) wfi();
    w[0] = count_systick >= 3;
    irq_off();
    STK_VAL = 0;
    w[1] = wait_countflag();
    STK_CTRL = 0;
    w[2] = (SCB_ICSR >> 26) & 1; /* PENDSTSET */
    SCB_ICSR = ICSR_PENDSTCLR;
    w[3] = (SCB_ICSR >> 26) & 1;
    uint32_t before = count_systick;
    irq_on();
    core_settle();
    w[4] = count_systick - before;
    SCB_ICSR = ICSR_PENDSTSET; /* pended by software, the counter stopped */
    core_settle();
    w[5] = count_systick - before;
}

/* ---- STIR ----------------------------------------------------------------------------- */
void case_stir(uint32_t* w) {
    irq_off();
    irq_setup(IRQ_B, 0x80, count_b_handler);
    count_b = 0;
    NVIC_STIR = IRQ_B;
    w[0] = (NVIC_ISPR >> IRQ_B) & 1;
    w[1] = SCB_ICSR & 0x1FF000; /* VECTPENDING */
    irq_on();
    core_settle();
    w[2] = count_b;
    w[3] = (NVIC_ISPR >> IRQ_B) & 1;
}

/* ---- the exclusive monitor ---------------------------------------------------------- */
static volatile uint32_t excl_word, excl_other;
static void excl_touch_handler(void) {
    uint32_t v;
    __asm volatile("ldrex %0, [%1]" : "=r"(v) : "r"(&excl_word) : "memory");
    (void)v;
}
static void nothing_handler(void) {}

static uint32_t strex(volatile uint32_t* p, uint32_t v) {
    uint32_t r;
    __asm volatile("strex %0, %2, [%1]" : "=&r"(r) : "r"(p), "r"(v) : "memory");
    return r;
}
static uint32_t ldrex(volatile uint32_t* p) {
    uint32_t v;
    __asm volatile("ldrex %0, [%1]" : "=r"(v) : "r"(p) : "memory");
    return v;
}

void case_exclusive(uint32_t* w) {
    excl_word = 5;
    w[0] = ldrex(&excl_word) | strex(&excl_word, 6) << 8;
    __asm volatile("clrex" ::: "memory");
    w[1] = strex(&excl_word, 7);
    (void)ldrex(&excl_word);
    __asm volatile("clrex" ::: "memory");
    w[2] = strex(&excl_word, 8);
    /* An exception between the two clears the monitor. */
    core_handlers[EXC_SVCALL] = nothing_handler;
    (void)ldrex(&excl_word);
    __asm volatile("svc #0" ::: "memory");
    w[3] = strex(&excl_word, 9);
    /* ...even when the handler left it set for the same address: return clears it too. */
    core_handlers[EXC_SVCALL] = excl_touch_handler;
    (void)ldrex(&excl_word);
    __asm volatile("svc #0" ::: "memory");
    w[4] = strex(&excl_word, 10);
    w[5] = excl_word;
    /* An interrupt taken between them, pended by the code itself. */
    irq_setup(IRQ_A, 0x80, nothing_handler);
    (void)ldrex(&excl_other);
    irq_pend(IRQ_A);
    core_settle();
    w[6] = strex(&excl_other, 1);
    w[7] = excl_other;
}

/* ---- WFI ------------------------------------------------------------------------------ */
void case_wfi_wake(uint32_t* w) {
    count_systick = 0;
    core_handlers[EXC_SYSTICK] = count_systick_handler;
    STK_LOAD = 1999;
    STK_VAL = 0;
    STK_CTRL = 7;
    wfi();
    w[0] = count_systick >= 1; /* woken by the interrupt it then took */
    STK_CTRL = 0;
    SCB_ICSR = ICSR_PENDSTCLR;
    /* PRIMASK: a pending interrupt wakes the core without being taken. */
    irq_off();
    irq_setup(IRQ_A, 0x80, count_a_handler);
    count_a = 0;
    irq_pend(IRQ_A);
    wfi();
    w[1] = count_a;
    irq_on();
    core_settle();
    w[2] = count_a;
    /* BASEPRI above the pending interrupt: it does not wake the core; SysTick does. */
    count_a = 0;
    count_systick = 0;
    set_basepri(0x40);
    irq_pend(IRQ_A);
    STK_LOAD = 3999;
    STK_VAL = 0;
    STK_CTRL = 7;
    wfi();
    w[3] = count_systick;
    STK_CTRL = 0;
    SCB_ICSR = ICSR_PENDSTCLR;
    w[4] = count_a;
    set_basepri(0);
    core_settle();
    w[5] = count_a;
}

/* ---- IT blocks ------------------------------------------------------------------------ */
void case_it_svc(uint32_t* w) {
    core_handlers[EXC_SVCALL] = probe_handler;
    uint32_t r1;
    __asm volatile(
        "movs r1, #0\n"
        "cmp r1, #0\n"
        "itte eq\n"
        "svceq #3\n"
        "addeq r1, r1, #1\n"
        "addne r1, r1, #2\n"
        "mov %0, r1\n"
        : "=r"(r1)::"r0", "r1", "r2", "r3", "r12", "cc", "memory");
    w[0] = r1;
    w[1] = probe_frame[7] & 0x0600FC00u; /* the IT state left for after the SVC */
    w[2] = probe_frame[7] & 0xF0000000u; /* the flags, Z set */
    probe_frame[7] = 0;
    __asm volatile(
        "movs r1, #1\n"
        "cmp r1, #0\n"
        "itte eq\n"
        "svceq #3\n"
        "addeq r1, r1, #1\n"
        "addne r1, r1, #2\n"
        "mov %0, r1\n"
        : "=r"(r1)::"r0", "r1", "r2", "r3", "r12", "cc", "memory");
    w[3] = r1;
    w[4] = probe_frame[7]; /* not taken: the handler did not run */
}

void case_it_pendsv(uint32_t* w) {
    core_handlers[EXC_PENDSV] = core_log_exc;
    uint32_t r1;
    __asm volatile(
        "movs r1, #0\n"
        "ldr r2, =0xE000ED04\n"
        "mov r3, #0x10000000\n"
        "cmp r1, #0\n"
        "itttt eq\n"
        "streq r3, [r2]\n"
        "addeq r1, r1, #1\n"
        "addeq r1, r1, #4\n"
        "addeq r1, r1, #16\n"
        "it ne\n"
        "addne r1, r1, #64\n"
        "mov %0, r1\n"
        : "=r"(r1)::"r0", "r1", "r2", "r3", "r12", "cc", "memory");
    core_settle(); /* taken by now, wherever the core took it */
    w[0] = r1;
    w[1] = core_log_len;
    w[2] = core_log_word(0);
}
