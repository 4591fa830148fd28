# GDB settings for debugging the image on the virtual device (`make debug` serves it on
# port 3333). Named so that GDB does not try to auto-load it; load it with -x:
#   gdb-multiarch -x vemlik.gdb build/debug/firmware.elf
# Another port: gdb-multiarch -iex 'set $vemlik_port = N' -x vemlik.gdb ...
set pagination off
set print pretty on
# Flash is flash in the target's memory map (not writable by a store): breakpoints there are
# hardware ones.
set breakpoint auto-hw on
# `monitor wait` runs the board before it answers: more than the default 2 s may pass.
set remotetimeout 60
if $_isvoid($vemlik_port)
  target remote :3333
else
  eval "target remote :%d", $vemlik_port
end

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
