# GDB settings for debugging the image on the virtual device (`make debug` serves it on
# port 3333). Load it explicitly, or allow it once in ~/.gdbinit:
#   gdb-multiarch -x .gdbinit build/debug/firmware.elf
#   echo "add-auto-load-safe-path $PWD/.gdbinit" >> ~/.gdbinit
set pagination off
set print pretty on
# Flash is read-only in the target's memory map: breakpoints there are hardware ones.
set breakpoint auto-hw on
# `monitor wait` runs the board before it answers: more than the default 2 s may pass.
set remotetimeout 60
target remote :3333

# `svd TIM2` / `svd TIM2 CR1`: the peripherals' registers by name, fields decoded, from ST's
# register description (run gdb from the top of the tree).
source scripts/svd_gdb.py

# `board` prints what the device shows (the scenario step `show`).
define board
  monitor show
end
document board
Print the board's display, LED, sounder, clock and backup registers as JSON.
end
