@ The core probe: functions that each exercise one rule of the Cortex-M3 (faults and their
@ status registers, the CCR traps, BASEPRI, the exclusive monitor, WFI, access timing).
@ The engine tests call them in thread mode and read what the handlers recorded.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ SCB_CCR,   0xE000ED14
    .equ SCB_SHCSR, 0xE000ED24
    .equ SCB_CFSR,  0xE000ED28
    .equ NVIC_ISER, 0xE000E100
    .equ NVIC_ICER, 0xE000E180
    .equ NVIC_ICPR, 0xE000E280
    .equ NVIC_IPR,  0xE000E400
    .equ NVIC_STIR, 0xE000EF00
    .equ STK_CTRL,  0xE000E010
    .equ SHPR3,     0xE000ED20
    .equ RCC_APB2ENR, 0x40021018
    .equ GPIOB_BASE,  0x40010C00

    .section .isr_vector, "a"
    .word _estack
    .word reset_handler
    .word fault_handler         @ NMI
    .word fault_handler         @ HardFault
    .word fault_handler         @ MemManage
    .word fault_handler         @ BusFault
    .word fault_handler         @ UsageFault
    .word 0, 0, 0, 0
    .word fault_handler         @ SVCall
    .word 0, 0
    .word fault_handler         @ PendSV
    .word systick_handler
    .word irq0_handler
    .rept 42
    .word fault_handler
    .endr

    .bss
    .align 2
@ What the fault handler found, in this order: CFSR, HFSR, BFAR, the exception, the stacked
@ PC; then the bytes it skips, and how many faults it handled.
    .global fault_record
    .type fault_record, %object
fault_record:
    .irp name, fault_cfsr, fault_hfsr, fault_bfar, fault_exc, fault_pc, fault_skip, fault_count
    .global \name
    .type \name, %object
\name: .space 4
    .size \name, 4
    .endr
    .size fault_record, 28
    .global load_result
    .type load_result, %object
load_result: .space 4
    .size load_result, 4
    .global load_value
    .type load_value, %object
load_value: .space 4
    .size load_value, 4
    .global systick_count, irq_count, monitor_word, scratch
    .type systick_count, %object
systick_count: .space 4
    .size systick_count, 4
    .type irq_count, %object
irq_count: .space 4
    .size irq_count, 4
    .type monitor_word, %object
monitor_word: .space 4
    .size monitor_word, 4
    .type scratch, %object
    .global retry_word
    .type retry_word, %object
    .size retry_word, 4
retry_word:                     @ scratch's first word: where a retried load reads
scratch: .space 16
    .size scratch, 16
    .global ram_code
    .type ram_code, %object
ram_code: .space 4              @ one word of code the core writes and runs
    .size ram_code, 4

    .text
    .macro function name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm

function reset_handler
    ldr r0, =_sbss
    ldr r1, =_ebss
    movs r2, #0
1:  cmp r0, r1
    bhs idle
    str r2, [r0], #4
    b 1b
idle:
    wfi
    b idle

@ Records the fault status, clears it, and returns past the faulting instruction; or, with
@ nothing to skip, retries it with r0 pointing at scratch.
function fault_handler
    ldr r3, =SCB_CFSR
    ldr r1, =fault_record
    ldr r0, [r3]
    str r0, [r1]
    str r0, [r3]
    ldr r0, [r3, #4]            @ HFSR
    str r0, [r1, #4]
    str r0, [r3, #4]
    ldr r0, [r3, #16]           @ BFAR
    str r0, [r1, #8]
    mrs r0, ipsr
    str r0, [r1, #12]
    ldr r0, [sp, #24]           @ the stacked PC
    str r0, [r1, #16]
    ldr r2, [r1, #20]
    cbnz r2, 1f
    ldr r3, =scratch            @ no skip: fix the address (stacked r0) and retry
    str r3, [sp]
1:  add r0, r2
    str r0, [sp, #24]
    ldr r0, [r1, #24]
    adds r0, #1
    str r0, [r1, #24]
    bx lr

@ One-shot: SysTick stops at its first interrupt.
function systick_handler
    ldr r1, =systick_count
    ldr r0, [r1]
    adds r0, #1
    str r0, [r1]
    ldr r1, =STK_CTRL
    movs r0, #0
    str r0, [r1]
    bx lr

@ Counts, and leaves the exclusive monitor open on monitor_word.
function irq0_handler
    ldr r1, =irq_count
    ldr r0, [r1]
    adds r0, #1
    str r0, [r1]
    ldr r1, =monitor_word
    ldrex r0, [r1]
    bx lr

@ SHCSR = r0, and the fault handler skips r1 bytes.
function set_fault_handling
    ldr r3, =SCB_SHCSR
    str r0, [r3]
    ldr r3, =fault_record
    str r1, [r3, #20]
    bx lr

@ r0: address, r1: SHCSR, r2: the bytes the handler skips (0: it retries). Loads from the
@ address; returns 1 when the code after the load ran once with the stack as it was,
@ and keeps the word loaded in load_value.
function case_load
    push {r4, lr}
    mov r4, r0
    mov r0, r1
    mov r1, r2
    bl set_fault_handling
    mov r0, r4
    movs r4, #0
    .global load_insn
    .type load_insn, %object     @ an address to compare with, not a function
load_insn:
    ldr r0, [r0]
    adds r4, #1
    ldr r1, =load_result
    str r0, [r1, #4]
    mov r0, r4
    str r0, [r1]
    pop {r4, pc}

@ r0 / r1 with CCR = r2 (DIV_0_TRP is bit 4), UsageFault enabled; the divide is skipped
@ when it faults, leaving r0.
function case_divide
    push {r0-r2, lr}
    ldr r0, =(1 << 18)
    movs r1, #4
    bl set_fault_handling
    pop {r0-r2}
    ldr r3, =SCB_CCR
    str r2, [r3]
    dsb
    isb
    .global divide_insn
    .type divide_insn, %object     @ an address to compare with, not a function
divide_insn:
    udiv r0, r0, r1
    movs r2, #0
    str r2, [r3]
    pop {pc}

@ LDRD from r0 with UsageFault enabled; skipped when it faults, leaving r0.
function case_ldrd
    push {r0, lr}
    ldr r0, =(1 << 18)
    movs r1, #4
    bl set_fault_handling
    pop {r0}
    .global ldrd_insn
    .type ldrd_insn, %object     @ an address to compare with, not a function
ldrd_insn:
    ldrd r0, r1, [r0]
    pop {pc}

@ A word load from r0 with CCR = r1 (UNALIGN_TRP is bit 3); skipped when it faults.
function case_unaligned
    push {r0, r1, lr}
    ldr r0, =(1 << 18)
    movs r1, #2
    bl set_fault_handling
    pop {r0, r1}
    ldr r3, =SCB_CCR
    str r1, [r3]
    dsb
    isb
    .global unaligned_insn
    .type unaligned_insn, %object     @ an address to compare with, not a function
unaligned_insn:
    ldr r0, [r0]
    movs r2, #0
    str r2, [r3]
    pop {pc}

@ Writes r0 to BASEPRI and returns what it reads back; BASEPRI is left 0.
function case_basepri
    msr basepri, r0
    mrs r0, basepri
    movs r1, #0
    msr basepri, r1
    bx lr

@ IRQ0 at priority r1, BASEPRI = r0, IRQ0 pended by NVIC_STIR: returns how many times
@ IRQ0 ran before BASEPRI is cleared.
function case_masked
    push {r4, lr}
    ldr r3, =NVIC_IPR
    strb r1, [r3]
    ldr r3, =NVIC_ISER
    movs r2, #1
    str r2, [r3]
    ldr r4, =irq_count
    ldr r4, [r4]
    msr basepri, r0
    ldr r3, =NVIC_STIR
    movs r2, #0
    str r2, [r3]
    isb
    ldr r0, =irq_count
    ldr r0, [r0]
    subs r0, r0, r4
    ldr r3, =NVIC_ICER
    movs r2, #1
    str r2, [r3]
    ldr r3, =NVIC_ICPR
    str r2, [r3]
    movs r2, #0
    msr basepri, r2
    pop {r4, pc}

@ LDREX, then (r0 != 0) IRQ0 by NVIC_STIR, whose handler does an LDREX of its own, then
@ STREX: returns STREX's status (1: failed).
function case_monitor
    ldr r3, =NVIC_IPR
    movs r2, #0
    strb r2, [r3]
    ldr r3, =NVIC_ISER
    movs r2, #1
    str r2, [r3]
    ldr r1, =monitor_word
    ldrex r2, [r1]
    cbz r0, 1f
    ldr r3, =NVIC_STIR
    movs r2, #0
    str r2, [r3]
    isb
1:  movs r2, #5
    strex r0, r2, [r1]
    ldr r3, =NVIC_ICER
    movs r2, #1
    str r2, [r3]
    bx lr

@ SysTick (priority 0, 1000 cycles) running and IRQ0 (priority 0x80) pending; r0 = 0:
@ BASEPRI = 0x40 holds IRQ0 back; r0 = 1: PRIMASK does. Then WFI. Returns the SysTick
@ interrupts taken by the time WFI returned, plus 256 for each IRQ0 taken.
function case_wfi
    push {r4, lr}
    ldr r3, =SHPR3
    movs r2, #0
    str r2, [r3]
    ldr r3, =NVIC_IPR
    movs r2, #0x80
    strb r2, [r3]
    cbnz r0, 1f
    movs r2, #0x40
    msr basepri, r2
    b 2f
1:  cpsid i
2:  ldr r3, =NVIC_ISER
    movs r2, #1
    str r2, [r3]
    ldr r3, =NVIC_STIR
    movs r2, #0
    str r2, [r3]
    ldr r3, =STK_CTRL
    ldr r2, =1000
    str r2, [r3, #4]
    movs r2, #0
    str r2, [r3, #8]
    movs r2, #7
    str r2, [r3]
    wfi
    ldr r0, =systick_count
    ldr r0, [r0]
    ldr r1, =irq_count
    ldr r1, [r1]
    add r0, r0, r1, lsl #8
    ldr r3, =NVIC_ICER
    movs r2, #1
    str r2, [r3]
    ldr r3, =NVIC_ICPR
    str r2, [r3]
    movs r2, #0
    msr basepri, r2
    cpsie i
    ldr r3, =STK_CTRL
    str r2, [r3]
    pop {r4, pc}

@ The SysTick counter (HCLK) read before and after a nop, three loads and three stores in
@ one block: returns the cycles between the two reads.
function case_timing
    push {r4, lr}
    ldr r2, =STK_CTRL
    ldr r3, =0x00FFFFFF
    str r3, [r2, #4]
    movs r3, #0
    str r3, [r2, #8]
    movs r3, #5
    str r3, [r2]
    ldr r1, =scratch
    adds r2, #8
    isb
    ldr r0, [r2]
    nop
    ldr r3, [r1]
    ldr r3, [r1, #4]
    ldr r3, [r1, #8]
    str r3, [r1]
    str r3, [r1, #4]
    str r3, [r1, #8]
    ldr r4, [r2]
    subs r0, r0, r4
    movs r3, #0
    subs r2, #8
    str r3, [r2]
    pop {r4, pc}

@ The display's bus set for reads: RS (PB9) = r0, R/W (PB10) high and E (PB11) low as
@ outputs, D4-D7 (PB12-PB15) inputs with pull-ups.
function lcd_setup
    ldr r3, =RCC_APB2ENR
    ldr r2, [r3]
    orr r2, r2, #8              @ IOPBEN
    str r2, [r3]
    ldr r3, =GPIOB_BASE
    ldr r2, =0x88882224
    str r2, [r3, #4]            @ CRH
    ldr r2, =0xF400
    orr r2, r2, r0, lsl #9
    str r2, [r3, #12]           @ ODR
    bx lr

@ Status reads until the busy flag (D7) is clear, as a display driver waits: returns the
@ reads made.
function case_lcd_poll
    push {r4, lr}
    movs r0, #0
    bl lcd_setup
    ldr r3, =GPIOB_BASE
    mov r2, #0x800              @ E
    movs r0, #0
1:  str r2, [r3, #16]           @ BSRR: E high
    ldr r1, [r3, #8]            @ IDR
    str r2, [r3, #20]           @ BRR: E low
    adds r0, #1
    tst r1, #0x8000
    bne 1b
    pop {r4, pc}

@ r0 data reads, each the same (a cleared display memory) but each moving the display's
@ address counter: returns the port's input register read last.
function case_lcd_read
    push {r4, lr}
    mov r4, r0
    movs r0, #1
    bl lcd_setup
    ldr r3, =GPIOB_BASE
    mov r2, #0x800
1:  str r2, [r3, #16]
    ldr r1, [r3, #8]
    str r2, [r3, #20]
    subs r4, #1
    bne 1b
    mov r0, r1
    pop {r4, pc}

    .pool

@ Code the core writes to RAM and runs, then rewrites and runs again: each run must see the
@ code as last written (returns 10 * the first run's r0 + the second's: 12).
function case_ram_code
    push {r4, r5, r6, lr}
    ldr r4, =ram_code
    adds r6, r4, #1
    ldr r1, =0x47702001         @ movs r0, #1; bx lr
    str r1, [r4]
    dsb
    isb
    blx r6
    mov r5, r0
    ldr r1, =0x47702002         @ movs r0, #2; bx lr
    str r1, [r4]
    dsb
    isb
    blx r6
    movs r1, #10
    muls r5, r1, r5
    adds r0, r5, r0
    pop {r4, r5, r6, pc}

    .pool
