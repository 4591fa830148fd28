# The debugger reads TIM3's registers through the model.
monitor wait 2s
x/4xw 0x40002C00
# expect: 0x40002c00:\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}\s+0x[0-9a-f]{8}
