# Monitor commands are scenario steps; while halted, board time stands still whatever the
# debugger does meanwhile (reads of registers, memory and variables run nothing).
monitor wait 3s
monitor show
# expect: "row2":"uS/h.*"t_ms":3000[,}]
info registers
x/64wx 0x20000000
print dev_state
monitor show
# expect: "t_ms":3000[,}]
monitor press ok
monitor show
# expect: "t_ms":3200[,}]
monitor nonsense
# expect: error: unknown step "nonsense"
