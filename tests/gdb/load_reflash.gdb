# `load` programs flash as a probe does (the memory map marks it flash): a rebuilt image
# (here the version text changed) loaded into the running board and started by a reset
# shows its own splash, and its sections read back as loaded.
# patched: ver0.96=ver1.23
monitor wait 3s
monitor show
# expect: "row2":"uS/h
file {patched}
load
# expect: Loading section \.isr_vector
# expect: Start address 0x[0-9a-f]+, load size [0-9]+
monitor reset halt
monitor wait 500ms
monitor show
# expect: "row1":"Vemlik-9","row2":"ver1\.23 "
compare-sections
# expect: Section \.text, range .*: matched\.
# expect: Section \.data, range .*: matched\.
