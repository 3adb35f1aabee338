/* QEMU's virt board, RISC-V: 128 MiB of RAM at 0x80000000, its default.
 * The first MiB holds the code, apart from the data, so that no page is
 * both written and run. */
MEMORY
{
	ROM (rx) : ORIGIN = 0x80000000, LENGTH = 1M
	RAM (rwx) : ORIGIN = 0x80100000, LENGTH = 127M
}
INCLUDE sections.ld
