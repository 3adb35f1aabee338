/* A heap that gives up, loaded with LD_PRELOAD: at the thousandth one-byte
 * allocation it says why on standard error and raises SIGSEGV, as a heap
 * does that runs into a limit of the kernel's. */
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

void *__libc_malloc(size_t size);

static unsigned long one_byte;

void *malloc(size_t size)
{
	if (size == 1 && ++one_byte == 1000) {
		static const char why[] = "killheap: out of blocks\n";
		(void)!write(2, why, sizeof why - 1);
		raise(SIGSEGV);
	}
	return __libc_malloc(size);
}
