# stepi runs one instruction; next runs to the next line of the same function.
break max_alarm_job
continue
# expect: Breakpoint 1, max_alarm_job
delete
set $before = $pc
stepi
print $pc > $before && $pc <= $before + 4
# expect: = true
next
# expect: ^2[4-9]\s
info symbol $pc
# expect: max_alarm_job
