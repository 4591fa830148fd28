# A backtrace from inside the tick interrupt runs through the exception frame into the
# code it interrupted.
monitor wait 2s
break tim2_isr
continue
# expect: Breakpoint 1, tim2_isr \(\)
bt
# expect: #0 +tim2_isr \(\)
# expect: <signal handler called>
# expect: (main_loop|wfi|main_loop_pass|[a-z_]+_job)
# expect: main \(\)
info registers lr
# expect: lr +0xfffffff9
