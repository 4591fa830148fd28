# A breakpoint in the main loop's alarm job, first reached 5 s of board time after power-on,
# and the device state as the start-up code leaves it with default settings.
break max_alarm_job
continue
# expect: Breakpoint 1, max_alarm_job \(\) at .*dose\.cpp
monitor show
# expect: "t_ms":50[0-9][0-9]
print dev_state
# expect: screen = 0 .*integration = 2 .*unit = 1 .*max_rate = 0, .*alarm_threshold = 0, alarm_state = 0
