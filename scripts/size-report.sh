#!/usr/bin/env bash
# Size report of the image: flash used, static RAM, what is left for the stack, and the share
# of the flash the compiler's support library (libgcc: soft-float and 64-bit division
# routines) takes. The link map is firmware.map beside the image unless given.
set -euo pipefail
elf=$1
map=${2:-$(dirname "$elf")/firmware.map}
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
# Input sections placed in flash from libgcc.a members, by member. In the map an input
# section is "NAME ADDRESS SIZE FILE", or NAME alone on a line when it is long and the rest
# on the next.
if [ -f "$map" ]; then
    awk '
        function hex(s,   i, v) {
            v = 0; s = tolower(substr(s, 3))
            for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
            return v
        }
        /^Linker script and memory map/ { in_map = 1; next }
        !in_map { next }
        $1 ~ /^\./ && NF == 1 { name = $1; next }
        {
            if ($1 ~ /^\./ && NF >= 4) { addr = $2; size = $3; file = $4 }
            else if (name != "" && $1 ~ /^0x/ && NF >= 3) { addr = $1; size = $2; file = $3 }
            else { name = ""; next }
            name = ""
            a = hex(addr)
            if (file !~ /libgcc\.a\(/ || a < 134217728 || a >= 134283264) next  # 0x08000000 + 64 KB
            n = hex(size); if (n == 0) next
            sub(/.*libgcc\.a\(/, "", file); sub(/\)$/, "", file)
            by[file] += n; total += n
        }
        END {
            printf "libgcc:       %d bytes of the flash", total
            if (total > 0) {
                printf " ("; sep = ""
                for (f in by) { printf "%s%s %d", sep, f, by[f]; sep = ", " }
                printf ")"
            }
            printf "\n"
        }' "$map"
fi
