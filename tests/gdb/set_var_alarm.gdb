# A threshold set from the debugger: the alarm then sounds at a 1,000 cpm source.
monitor wait 2s
set var dev_state.alarm_threshold = 100
monitor tube cpm 1000
monitor wait 6s
print dev_state.alarm_threshold
# expect: = 100
print dev_state.alarm_state != 0
# expect: = true
monitor show
# expect: "tone":true
