#!/usr/bin/env bash
# Size report of the image: flash used, static RAM, and what is left for the stack.
set -euo pipefail
elf=$1
sizes=$(arm-none-eabi-size -A "$elf")
section() { awk -v s="$1" '$1 == s {print $2}' <<<"$sizes" | head -1; }
data=$(section .data); bss=$(section .bss)
# Flash in use runs to the end of the initialised-data image, alignment gaps included.
sidata=$(arm-none-eabi-nm "$elf" | awk '$3 == "_sidata" {print $1}')
flash=$((0x$sidata + data - 0x08000000))
ram=$((data + bss))
ram_region=6144
echo "flash:        $flash bytes of 65536 ($((flash * 100 / 65536)) %)"
echo "static RAM:   $ram bytes (data $data, bss $bss) of $ram_region"
echo "stack room:   $((ram_region - ram)) bytes (the link keeps at least 1024)"
