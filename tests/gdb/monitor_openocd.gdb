# A probe's monitor commands (OpenOCD's spellings) as the bench has them: the resets restart
# the core at its reset vector and take no board time; halt and resume say what they mean
# here (the board stands still while halted, and runs at continue).
monitor wait 2s
monitor reset halt
# expect: reset: halted at the reset vector
maintenance flush register-cache
info registers pc
# expect: pc +0x[0-9a-f]+ +0x[0-9a-f]+ <reset_handler
monitor show
# expect: "t_ms":2000(\.00[0-9])?[,}]
monitor wait 1.5s
monitor reset init
# expect: reset: halted at the reset vector
monitor reset run
# expect: reset: runs from the reset vector at the next continue
monitor halt
# expect: ^halted
monitor resume
# expect: runs when the debugger continues
monitor show
# expect: "t_ms":3500(\.00[0-9])?[,}]
monitor help
# expect: speed X
# expect: reset halt
# expect: resume
# A debugger already attached is where the scenario's gdb step would stop.
monitor gdb
# expect: gdb: this debugger is attached$
