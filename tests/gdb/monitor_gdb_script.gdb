# script: gdb_script.scn
# In a scenario stopped at its gdb step, `monitor gdb` answers at once (this debugger is the
# one the step serves) and the session goes on.
monitor gdb
# expect: gdb: this debugger is attached; detach to let the scenario go on
monitor show
# expect: "t_ms":1000(\.00[0-9])?[,}]
detach
