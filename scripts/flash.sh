#!/usr/bin/env bash
# Writes the image into a real meter through an ST-LINK probe.
set -euo pipefail
bin=${1:-build/target/firmware.bin}
if command -v st-flash >/dev/null; then
  exec st-flash --reset write "$bin" 0x08000000
elif command -v openocd >/dev/null; then
  exec openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
    -c "program $bin 0x08000000 verify reset exit"
fi
cat >&2 <<MSG
flash: neither st-flash nor openocd is installed.
Connect an ST-LINK to the meter's SWD pins (SWDIO, SWCLK, GND, 3.3 V), then either
  sudo apt-get install stlink-tools   and run   make flash
or
  sudo apt-get install openocd        and run   make flash
The image to write is $bin, at address 0x08000000.
MSG
exit 1
