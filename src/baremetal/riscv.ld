/* The sections of QEMU's virt board for RISC-V: everything in its RAM,
 * which the board's script names. */
ENTRY(entry)
REGION_ALIAS("ROM", RAM)
INCLUDE sections.ld
