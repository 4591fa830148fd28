/* The core test program on the MPS2 AN385 map (code SRAM at 0), for QEMU. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}
core_on_qemu = 1;
INCLUDE sections.ld
