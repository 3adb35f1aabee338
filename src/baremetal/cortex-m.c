/* Start-up for the Cortex-M boards: the vector table and the reset entry.
 * Every exception the probe does not expect, a fault above all, ends the
 * run with a status of its own. */
#include "start.h"

extern char __stack_top[];

/* Global, as the linker script's entry point. */
__attribute__((noreturn)) void reset(void)
{
	start();
}

__attribute__((noreturn)) static void unexpected(void)
{
	fault();
}

typedef void (*handler)(void);

/* The stack's top, then the entries from reset to SysTick. Slot 7 is the
 * Armv8-M's SecureFault; the empty slots are reserved. */
__attribute__((section(".vectors"), used)) static const struct {
	char *stack;
	handler entries[15];
} vectors = {
	__stack_top,
	{
		reset, unexpected, unexpected, unexpected,
		unexpected, unexpected, unexpected, 0,
		0, 0, unexpected, unexpected,
		0, unexpected, unexpected,
	},
};
