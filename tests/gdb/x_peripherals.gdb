# The debugger reads peripheral registers through the models: TIM3's first four (CR1, CR2,
# SMCR, DIER: the beeper's timer, set up by start-up), and TIM2's status around a read of
# its capture register, which would clear CC1IF if it were the core's.
monitor tube cpm 6000
monitor wait 2s
x/4xw 0x40000400
# expect: 0x40000400:\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}
break tim2_isr
continue
x/xw 0x40000010
x/xw 0x40000034
x/xw 0x40000010
# expect: 0x40000010:\s+(0x[0-9a-f]{7}[2367abef])\n0x40000034:\s+0x[0-9a-f]{8}\n0x40000010:\s+\1\n
