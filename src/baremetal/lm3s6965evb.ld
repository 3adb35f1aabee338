/* Stellaris LM3S6965 evaluation board, Cortex-M3: 256 KiB of flash and
 * 64 KiB of SRAM. */
MEMORY
{
	ROM (rx) : ORIGIN = 0x00000000, LENGTH = 256K
	RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
INCLUDE sections.ld
