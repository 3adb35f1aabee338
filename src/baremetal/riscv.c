/* Start-up for the RISC-V boards, entered in machine mode: a stack, a trap
 * vector, then the rest. Any trap, a fault above all, ends the run with a
 * status of its own. */
#include "start.h"

__attribute__((noreturn, used)) static void enter(void)
{
	start();
}

/* Direct mode: mtvec takes the handler's address, four-byte aligned. */
__attribute__((noreturn, used, aligned(4))) static void trap(void)
{
	fault();
}

__asm__(".section .text.entry,\"ax\",@progbits\n"
	".global reset\n"
	"reset:\n"
	"	la sp, __stack_top\n"
	"	la t0, trap\n"
	/* The compiler's -march leaves out the CSR instructions, which
	 * the C library's multilib selection does not name. */
	".option push\n"
	".option arch, +zicsr\n"
	"	csrw mtvec, t0\n"
	".option pop\n"
	"	j enter\n");
