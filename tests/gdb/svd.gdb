# The `svd` command (scripts/svd_gdb.py, which the project's vemlik.gdb loads) shows the
# peripherals by name from ST's SVD, read through the debugger: TIM2 counting, the clocks
# the firmware enabled, the settings word in BKP_DR10 at the manual's address (the SVD's is
# 4 low), and a peripheral the file does not have.
source scripts/svd_gdb.py
monitor wait 3s
svd TIM2 CR1
# expect: ^TIM2_CR1 @ 0x40000000 = 0x000000[0-9A-F]{2}  control register 1
# expect: ^  CEN\s+\[0\]\s+= 1\s+Counter enable
svd RCC APB2ENR
# expect: ^RCC_APB2ENR @ 0x40021018 = 0x0000020C
# expect: ^  ADC1EN\s+\[9\]\s+= 1
# expect: ^  IOPBEN\s+\[3\]\s+= 1
# expect: ^  IOPAEN\s+\[2\]\s+= 1
svd BKP DR10
# expect: ^BKP_DR10 @ 0x40006C28 = 0x0000197A
svd GPIOB
# expect: ^GPIOB_CRL @ 0x40010C00 = 0x[0-9A-F]{8}
# expect: ^GPIOB_BSRR @ 0x40010C10 = \(write-only\)
svd
# expect: ^TIM2\s+0x40000000\s+20 registers
svd NOSUCH
# expect: svd: no peripheral NOSUCH
