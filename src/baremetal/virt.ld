/* QEMU's virt board, RISC-V: 128 MiB of RAM at 0x80000000, its default.
 * The first MiB holds the code, apart from the data, so that no page is
 * both written and run. */
MEMORY
{
	ROM (rx) : ORIGIN = 0x80000000, LENGTH = 1M
	RAM (rwx) : ORIGIN = 0x80100000, LENGTH = 127M
}
/* The board's name, kept in the image: compare-heaps tells by it an image
 * for another board of the same processor and C library. */
__board_virt = 0;
INCLUDE sections.ld
