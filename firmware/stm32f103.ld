/* STM32F103 (medium density): 64 KB of flash at 0x08000000. The firmware uses only the
   lowest 6 KB of SRAM: static data from 0x20000000 up, the stack down from 0x20001800.
   The link fails when static data and the stack reserve do not fit. */
ENTRY(reset_handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 6K
}

_estack = ORIGIN(RAM) + LENGTH(RAM);
_min_stack = 1024;   /* the deepest stack the bench measures stays well inside this */

SECTIONS
{
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH
    ASSERT(SIZEOF(.isr_vector) == 0x10C, "the vector table must be 67 words")

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    /* No exceptions: nothing may need unwind tables or static constructors. */
    .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH
    .init_array : { KEEP(*(.init_array*)) } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run: use constinit")

    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    .stack_reserve (NOLOAD) : ALIGN(8)
    {
        . = . + _min_stack;
    } > RAM

    /DISCARD/ : { *(.note.* .comment .ARM.attributes.discard) }
}
