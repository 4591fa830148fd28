# Monitor commands are scenario steps; while halted, board time stands still however long
# the debugger waits.
monitor wait 3s
monitor show
# expect: "row2":"uS/h.*"t_ms":3000[,}]
shell sleep 1
monitor show
# expect: "t_ms":3000[,}]
monitor press ok
monitor show
# expect: "t_ms":3200[,}]
monitor nonsense
# expect: error: unknown step "nonsense"
