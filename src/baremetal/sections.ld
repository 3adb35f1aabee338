/* Every board's sections: code and read-only data in ROM; data, thread-local data, zeroed data,
 * heap and stack in RAM, the stack at its top. */
ENTRY(reset)
__stack_size = 8K;

SECTIONS
{
	.text : {
		KEEP(*(.vectors))
		*(.text.entry)
		*(.text .text.*)
		*(.rodata .rodata.* .srodata .srodata.*)
		/* The names of the C library and the board, which nothing reads but
		 * compare-heaps; after the code, as a RISC-V board starts at the
		 * first byte. */
		KEEP(*(.marks))
		. = ALIGN(8);
	} >ROM

	/* Unwinding tables that libgcc's objects bring; nothing unwinds. */
	.ARM.exidx : { *(.ARM.exidx*) } >ROM

	/* The start-up runs no constructors: there are none to run. */
	.init_array : { *(.init_array*) *(.ctors*) } >ROM
	ASSERT(SIZEOF(.init_array) == 0, "a constructor that the start-up would not run")

	.data : ALIGN(8) {
		__data_start = .;
		*(.data .data.* .sdata .sdata.*)
		. = ALIGN(8);
	} >RAM AT>ROM
	__data_load = LOADADDR(.data);

	/* Thread-local data follows the data, copied with it. */
	.tdata : ALIGN(8) {
		__tls_start = .;
		*(.tdata .tdata.*)
		. = ALIGN(8);
		__data_end = .;
	} >RAM AT>ROM

	.tbss : ALIGN(8) {
		__zero_start = .;
		*(.tbss .tbss.*)
	} >RAM
	/* The thread-local zeroed data takes no room by itself. */
	. = ADDR(.tbss) + SIZEOF(.tbss);

	.bss (NOLOAD) : ALIGN(8) {
		*(.bss .bss.* .sbss .sbss.* COMMON)
		. = ALIGN(8);
		__zero_end = .;
	} >RAM

	__heap_start = __zero_end;
	__stack_top = ORIGIN(RAM) + LENGTH(RAM);
	__heap_end = __stack_top - __stack_size;
	ASSERT(__heap_start <= __heap_end, "no room for the heap")

	/* picolibc's Arm thread pointer lies this far before the block. */
	__arm32_tls_tcb_offset = MAX(8, MAX(ALIGNOF(.tdata), ALIGNOF(.tbss)));
}
