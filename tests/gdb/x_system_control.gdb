# The debugger reads the system control space through the NVIC/SCB/SysTick model: CPUID,
# SysTick (the 10 ms tick: enabled with its interrupt, LOAD 10,000 at HCLK/8, CALIB), and
# the fault status a HardFault leaves (an instruction fetch where no code is: IBUSERR,
# FORCED), without a read's side effects (COUNTFLAG reads the same twice).
monitor wait 2s
x/xw 0xE000ED00
# expect: 0xe000ed00:\s+0x411fc231
x/4xw 0xE000E010
# expect: 0xe000e010:\s+0x000[01]0003\s+0x00002710\s+0x0000[0-9a-f]{4}\s+0x00002328
x/xw 0xE000E010
x/xw 0xE000E010
# expect: 0xe000e010:\s+(0x000[01]0003)\n0xe000e010:\s+\1\n
x/4xw 0xE000ED28
# expect: 0xe000ed28:\s+0x00000000\s+0x00000000\s+0x00000000\s+0x00000000
monitor poke input_handler 0x60000001
monitor wait 100ms
x/2xw 0xE000ED28
# expect: 0xe000ed28:\s+0x00000100\s+0x40000000
