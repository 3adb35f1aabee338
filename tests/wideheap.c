/* A heap loaded with LD_PRELOAD whose size query answers, for every block,
 * the number that WIDEHEAP_SIZE gives, however large: a heap of a 64-bit
 * system may answer more than the report's 32-bit field holds. Its blocks are
 * the C library's; malloc is its own, so that the probe takes the query as
 * this heap's. Without a number it says so and ends the process, so that no
 * test passes with the C library's sizes. */
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

void *__libc_malloc(size_t size);

static size_t answer;

__attribute__((constructor)) static void setup(void)
{
	const char *text = getenv("WIDEHEAP_SIZE");
	char *end = NULL;
	errno = 0;
	unsigned long long n = text ? strtoull(text, &end, 10) : 0;
	if (!text || !*text || *end || errno || n > (size_t)-1) {
		static const char why[] = "wideheap: WIDEHEAP_SIZE is no size of this width\n";
		(void)!write(2, why, sizeof why - 1);
		_exit(99);
	}
	answer = (size_t)n;
}

void *malloc(size_t size)
{
	return __libc_malloc(size);
}

size_t malloc_usable_size(void *block)
{
	(void)block;
	return answer;
}
