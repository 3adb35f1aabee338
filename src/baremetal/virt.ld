/* QEMU's virt board, RISC-V: 128 MiB of RAM at 0x80000000, its default. */
MEMORY
{
	RAM (rwx) : ORIGIN = 0x80000000, LENGTH = 128M
}
INCLUDE riscv.ld
