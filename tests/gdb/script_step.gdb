# script: gdb_script.scn
# The scenario runs up to its gdb step; the debugger finds the board there.
monitor show
# expect: "t_ms":1000(\.00[0-9])?[,}]
detach
