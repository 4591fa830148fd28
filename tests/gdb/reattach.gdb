# A debugger that detaches leaves the server waiting for the next, with the board where
# it was.
monitor wait 1s
monitor show
# expect: "t_ms":1000(\.00[0-9])?[,}]
detach
# expect: Remote target\) detached
# session
monitor show
# expect: "t_ms":1000(\.00[0-9])?[,}]
info registers pc
# expect: pc +0x8
