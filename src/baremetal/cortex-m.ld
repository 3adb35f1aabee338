/* The sections of every Cortex-M board. The board's script names two
 * regions: ROM for the code, RAM for data, heap and stack. */
ENTRY(reset)
INCLUDE sections.ld
