# A watchpoint on the highest rate fires when a 1,000 cpm source makes a new maximum,
# stopping after the store, with the board's clock at that moment.
monitor wait 2s
monitor tube cpm 1000
watch dev_state.max_rate
continue
# expect: Hardware watchpoint 1: dev_state.max_rate
# expect: Old value = 0
# expect: New value = [1-9][0-9]*
print dev_state.max_rate > 0
# expect: = true
monitor show
# expect: "t_ms":[1-9][0-9]*
