/* The core test program on the STM32F103's map, for the bench. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}
core_on_qemu = 0;
INCLUDE sections.ld
