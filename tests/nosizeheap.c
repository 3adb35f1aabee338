/* A heap loaded with LD_PRELOAD that replaces malloc, free, calloc and
 * realloc but has no malloc_usable_size, as Debian's dmalloc, Electric
 * Fence and DUMA have none. Each one-byte block starts a page whose
 * preceding page cannot be read, so the C library's size query, which reads
 * a header in front of the block, faults on it. Sixteen such pages are
 * handed out in turn: the probe never touches its blocks' bytes, and
 * guarding 100,000 distinct pages would take more mappings than the kernel
 * allows. Other sizes are the C library's. A heap that cannot set its pages
 * up says so and ends the process, so that no test passes without them. */
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

enum { slots = 16 };
#define REGION_BLOCK 1
#include "regionheap.h"

static char *region;
static size_t page;
static unsigned long one_byte;

static void give_up(void)
{
	static const char why[] = "nosizeheap: cannot map its pages\n";
	(void)!write(2, why, sizeof why - 1);
	_exit(99);
}

__attribute__((constructor)) static void setup(void)
{
	page = (size_t)sysconf(_SC_PAGESIZE);
	void *at = mmap(NULL, 2 * slots * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (at == MAP_FAILED)
		give_up();
	for (size_t i = 0; i < slots; ++i) {
		if (mprotect((char *)at + (2 * i + 1) * page, page, PROT_READ | PROT_WRITE) != 0)
			give_up();
	}
	region = at;
}

static int ours(const void *block)
{
	return region && (const char *)block >= region && (const char *)block < region + 2 * slots * page;
}

void *malloc(size_t size)
{
	if (size != 1 || !region)
		return __libc_malloc(size);
	return region + (2 * (one_byte++ % slots) + 1) * page;
}

void *calloc(size_t count, size_t size)
{
	return __libc_calloc(count, size);
}
