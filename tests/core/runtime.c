/* Start-up, the exception dispatch and the run of every case. On QEMU the results go
   out by semihosting; on the bench the host reads the array, and the program then sleeps
   in a WFI loop so that single functions can be called and timed. */
#include "core.h"

extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];
extern char core_on_qemu[]; /* the linker script's 0 (bench) or 1 (QEMU) */

#define CASE_COUNT_ONE(name) +1
enum { CASE_COUNT = 0 CORE_CASES(CASE_COUNT_ONE) };

uint32_t results[CASE_COUNT * WORDS_PER_CASE];
volatile uint32_t core_done;
/* Room for the timed functions to load from and store to. */
uint32_t cyc_buffer[64];
/* Exceptions no case expected: the last one's number and how many. */
volatile uint32_t core_unexpected, core_unexpected_count;

handler_fn volatile core_handlers[64];
volatile struct fault_seen core_fault;
volatile uint32_t core_resume;
volatile uint32_t core_retry_r0;
static uint32_t retries; /* of the retried fault so far */
volatile uint32_t core_log[16];
volatile uint32_t core_log_len;

void core_reset(void);
void core_dispatch(void);

__attribute__((section(".vectors"), used)) const void* const core_vectors[64] = {
    _estack,
    core_reset,
    [2 ... 63] = core_dispatch,
};

/* The handler of the running exception from the table, with the frame and EXC_RETURN
   left as the core made them. */
__attribute__((naked)) void core_dispatch(void) {
    __asm volatile(
        "mrs r0, ipsr\n"
        "ldr r1, =core_handlers\n"
        "lsls r2, r0, #2\n"
        "ldr r1, [r1, r2]\n"
        "cbz r1, 1f\n"
        "bx r1\n"
        "1: mov r0, sp\n"
        "b core_unexpected_c\n");
}

static void finish(void);

/* An exception no case asked for: note it; a fault ends the run of cases (its frame is
   made to return into finish), an interrupt is disabled. */
__attribute__((used)) void core_unexpected_c(uint32_t* frame) {
    uint32_t exc = ipsr() & 0x1FF;
    core_unexpected = exc;
    ++core_unexpected_count;
    if (exc >= EXC_IRQ0)
        NVIC_ICER = 1u << (exc - EXC_IRQ0);
    else if (exc == EXC_SYSTICK)
        STK_CTRL = 0;
    else if (exc <= EXC_USAGEFAULT) {
        frame[6] = (uint32_t)finish & ~1u;
        frame[7] = 1u << 24;
    }
}

__attribute__((used)) void core_fault_c(uint32_t* frame) {
    core_fault.count++;
    core_fault.exc = ipsr() & 0x1FF;
    core_fault.frame_pc = frame[6];
    core_fault.xpsr = frame[7];
    core_fault.cfsr = SCB_CFSR;
    core_fault.hfsr = SCB_HFSR;
    core_fault.bfar = SCB_BFAR;
    core_fault.shcsr = SCB_SHCSR;
    SCB_CFSR = SCB_CFSR; /* write-one-to-clear */
    SCB_HFSR = SCB_HFSR;
    if (core_retry_r0 && ++retries <= 3) {
        /* Fix the faulting access's base register and run the instruction again (a few
           times at most: a core that resumes elsewhere must not loop for ever). */
        frame[0] = core_retry_r0;
        return;
    }
    frame[6] = core_resume ? core_resume & ~1u : (uint32_t)finish & ~1u;
    frame[7] = (frame[7] & ~0x0600FC00u) | 1u << 24; /* Thumb, outside any IT block */
}

__attribute__((naked)) void core_fault_handler(void) {
    __asm volatile(
        "mov r0, sp\n"
        "b core_fault_c\n");
}

void core_log_exc(void) {
    uint32_t n = core_log_len;
    if (n < 16) core_log[n] = ipsr() & 0x1FF;
    core_log_len = n + 1;
}

uint32_t core_log_word(unsigned first) {
    uint32_t w = 0;
    for (unsigned i = 0; i < 4; ++i)
        if (first + i < core_log_len && first + i < 16)
            w |= (core_log[first + i] & 0xFF) << (8 * i);
    return w;
}

void core_settle(void) {
    barrier();
    for (volatile int i = 0; i < 20; ++i) {
    }
}

/* Every case starts from the same state: nothing masked, pending or enabled, every
   priority 0, SysTick stopped, the traps off, 8-byte frame alignment on. */
static void clean_state(void) {
    irq_off();
    STK_CTRL = 0;
    NVIC_ICER = 0xFFFFFFFF;
    NVIC_ICPR = 0xFFFFFFFF;
    for (unsigned i = 0; i < 32; ++i) NVIC_IPR(i) = 0;
    for (unsigned e = 4; e < 16; ++e) SCB_SHPR(e) = 0;
    SCB_ICSR = ICSR_PENDSVCLR | ICSR_PENDSTCLR;
    SCB_SHCSR = 0;
    SCB_CCR = CCR_STKALIGN;
    SCB_CFSR = SCB_CFSR;
    SCB_HFSR = SCB_HFSR;
    for (unsigned i = 2; i < 64; ++i) core_handlers[i] = 0;
    core_handlers[EXC_HARDFAULT] = core_fault_handler;
    core_resume = 0;
    core_retry_r0 = 0;
    retries = 0;
    core_fault.count = 0;
    core_fault.exc = 0;
    core_log_len = 0;
    set_basepri(0);
    fault_on();
    irq_on();
}

typedef void (*case_fn)(uint32_t*);
#define CASE_ENTRY(name) case_##name,
static case_fn const cases[] = {CORE_CASES(CASE_ENTRY)};

static volatile uint32_t next_case;

static void semihost(uint32_t op, const void* arg) {
    register uint32_t r0 __asm("r0") = op;
    register const void* r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
}

static void report_qemu(void) {
    static char line[32];
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < CASE_COUNT * WORDS_PER_CASE; ++i) {
        uint32_t v = results[i];
        for (int d = 0; d < 8; ++d) line[d] = hex[(v >> (28 - 4 * d)) & 15];
        line[8] = '\n';
        line[9] = 0;
        semihost(0x04, line); /* SYS_WRITE0 */
    }
    semihost(0x18, (const void*)0x20026); /* SYS_EXIT, ADP_Stopped_ApplicationExit */
}

/* After the last case, or from a fault no case expected: the run ends here. */
static void finish(void) {
    clean_state();
    /* A fault that ended the run early: go on with the next case. */
    while (next_case < CASE_COUNT) {
        unsigned i = next_case++;
        clean_state();
        cases[i](&results[i * WORDS_PER_CASE]);
    }
    clean_state();
    core_done = 1;
    uint32_t on_qemu;
    /* The symbol's value, not an object's address the compiler may take as non-null. */
    __asm volatile("ldr %0, =core_on_qemu" : "=r"(on_qemu));
    if (on_qemu) report_qemu();
    for (;;) wfi();
}

void core_reset(void) {
    for (uint32_t *s = _sidata, *d = _sdata; d < _edata;) *d++ = *s++;
    for (uint32_t* d = _sbss; d < _ebss;) *d++ = 0;
    finish();
}
