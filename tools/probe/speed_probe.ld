/* The speed probe (speed_probe.S): its vector table, its code, and one word of RAM. */
ENTRY(reset_handler)
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 6K
}
_estack = ORIGIN(RAM) + LENGTH(RAM);
SECTIONS
{
    .isr_vector ORIGIN(FLASH) : { KEEP(*(.isr_vector)) } > FLASH
    .text : { *(.text .text.*) *(.rodata .rodata.*) . = ALIGN(4); } > FLASH
    .bss (NOLOAD) : ALIGN(4) { _sbss = .; *(.bss .bss.*) . = ALIGN(4); _ebss = .; } > RAM
}
