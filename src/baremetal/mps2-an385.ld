/* MPS2 with the AN385 image, Cortex-M3: 4 MiB of SSRAM1 for the code and
 * 4 MiB of SSRAM2 and 3 for the rest. The second repeats at 0x20400000, so
 * nothing may lie past its first 4 MiB. */
MEMORY
{
	ROM (rx) : ORIGIN = 0x00000000, LENGTH = 4M
	RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE sections.ld
