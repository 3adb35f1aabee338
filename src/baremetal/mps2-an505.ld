/* MPS2 with the AN505 image, Cortex-M33, run in the secure state it resets
 * to: SSRAM1 at its secure address 0x10000000, where the vector table must
 * be, and SSRAM2 and 3 side by side at 0x38000000. */
MEMORY
{
	ROM (rx) : ORIGIN = 0x10000000, LENGTH = 2M
	RAM (rwx) : ORIGIN = 0x38000000, LENGTH = 4M
}
INCLUDE sections.ld
