/* A heap for the 32-bit tests, loaded with LD_PRELOAD: one-byte blocks come
 * from a region mapped at or above 2^31, 16 bytes apart, so that the probe
 * reports addresses that a signed 32-bit field shows as negative. Other
 * sizes, and one-byte blocks once the region is used up, are the C
 * library's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

enum { step = 16, region_size = 64 << 20 };
#define REGION_BLOCK step
#include "regionheap.h"

static char *region, *next;
static size_t (*libc_usable_size)(void *);

static int ours(const void *block)
{
	return region && (const char *)block >= region && (const char *)block < region + region_size;
}

__attribute__((constructor)) static void setup(void)
{
	/* POSIX's way to take a function from dlsym; a cast is not ISO C. */
	*(void **)&libc_usable_size = dlsym(RTLD_NEXT, "malloc_usable_size");
	for (uintptr_t hint = 0x90000000u; hint < 0xf0000000u && !region; hint += 0x10000000u) {
		void *at = mmap((void *)hint, region_size, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
		if (at != MAP_FAILED)
			region = next = at;
	}
}

void *malloc(size_t size)
{
	if (size == 1 && next && next < region + region_size) {
		void *block = next;
		next += step;
		return block;
	}
	return __libc_malloc(size);
}

size_t malloc_usable_size(void *block)
{
	return ours(block) ? step : libc_usable_size(block);
}
