@ The speed probe: two loops the bench report times, on the fast path and emulating every
@ instruction (make bench's probe.* figures). Neither is a busy-wait the bench may skip:
@ every pass changes several registers. alu_loop computes only; sram_store_loop makes the
@ same computation with one store to SRAM a pass. Each takes its pass count in r0 and
@ returns a value of the computation.
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .isr_vector, "a"
    .word _estack
    .word reset_handler

    .bss
    .align 2
    .global store_word
    .type store_word, %object
store_word: .space 4
    .size store_word, 4

    .text
    .macro function name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm

function reset_handler
1:  wfi
    b 1b

@ Fourteen instructions of arithmetic a pass, and the loop's own two.
    .macro mix
    adds r1, r1, r2
    eors r2, r2, r1
    ror r3, r1, #7
    add r4, r4, r3, lsl #2
    subs r2, r2, r4
    orr r3, r3, r2, lsr #3
    bic r4, r4, r3
    add r1, r1, #0x35
    eors r3, r3, r4
    mul r4, r4, r1
    adds r4, r4, r2
    lsls r2, r2, #1
    adds r2, r2, r3
    mvns r3, r3
    .endm

function alu_loop
    push {r4, lr}
    movs r1, #1
    movs r2, #2
    movs r3, #3
    movs r4, #4
1:  mix
    subs r0, r0, #1
    bne 1b
    mov r0, r4
    pop {r4, pc}

@ The same, with one store to SRAM: fifteen instructions and the loop's two.
function sram_store_loop
    push {r4, r5, lr}
    movs r1, #1
    movs r2, #2
    movs r3, #3
    movs r4, #4
    ldr r5, =store_word
1:  mix
    str r4, [r5]
    subs r0, r0, #1
    bne 1b
    mov r0, r4
    pop {r4, r5, pc}
