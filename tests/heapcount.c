/* A heap for the tests, loaded with LD_PRELOAD: the C library's own, with
 * each call counted. At exit it writes to $HEAPCOUNT_OUT the number of
 * one-byte allocations, the number of any other heap calls made after the
 * first of them, and the address and usable size of the last eight.
 * To show how the probe takes a heap that runs out, one-byte allocations
 * number $HEAPCOUNT_FAIL_FROM on (counted from 1) fail, $HEAPCOUNT_FAIL_COUNT
 * of them or all when that is unset. Built with FAIL_FROM and FAIL_COUNT
 * defined, it takes them for the settings' defaults, for the runs of
 * compare-heaps, which pass none of the caller's environment. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <inttypes.h>
#include <errno.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t align, size_t size);
void __libc_free(void *block);

static unsigned long one_byte;
static unsigned long other_after;
static void *last[8];
#ifndef FAIL_FROM
#define FAIL_FROM 0
#endif
#ifndef FAIL_COUNT
#define FAIL_COUNT ((unsigned long)-1)
#endif
static unsigned long fail_from = FAIL_FROM, fail_count = FAIL_COUNT;
static size_t (*libc_usable_size)(void *);

__attribute__((constructor)) static void setup(void)
{
	/* POSIX's way to take a function from dlsym; a cast is not ISO C. */
	*(void **)&libc_usable_size = dlsym(RTLD_NEXT, "malloc_usable_size");
	const char *from = getenv("HEAPCOUNT_FAIL_FROM");
	const char *count = getenv("HEAPCOUNT_FAIL_COUNT");
	if (from)
		fail_from = strtoul(from, NULL, 10);
	if (count)
		fail_count = strtoul(count, NULL, 10);
}

static int fails(unsigned long n)
{
	return fail_from > 0 && n >= fail_from && n - fail_from < fail_count;
}

static void other(void)
{
	if (one_byte > 0)
		++other_after;
}

void *malloc(size_t size)
{
	if (size != 1) {
		other();
		return __libc_malloc(size);
	}
	void *block = NULL;
	if (fails(++one_byte))
		errno = ENOMEM;
	else
		block = __libc_malloc(size);
	last[(one_byte - 1) % 8] = block;
	return block;
}

void *calloc(size_t count, size_t size)
{
	other();
	return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
	other();
	return __libc_realloc(block, size);
}

void free(void *block)
{
	other();
	__libc_free(block);
}

void *memalign(size_t align, size_t size)
{
	other();
	return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size)
{
	return memalign(align, size);
}

int posix_memalign(void **block, size_t align, size_t size)
{
	*block = memalign(align, size);
	return *block ? 0 : ENOMEM;
}

void *valloc(size_t size)
{
	return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

/* Its blocks are the C library's, and so is their size; without a query of
 * its own the probe would take it for a heap that reports none. */
size_t malloc_usable_size(void *block)
{
	return libc_usable_size(block);
}

__attribute__((destructor)) static void report(void)
{
	const char *path = getenv("HEAPCOUNT_OUT");
	if (!path)
		return;
	char text[1024];
	int n = snprintf(text, sizeof text, "one_byte %lu\nother_after %lu\n", one_byte, other_after);
	for (unsigned long i = 0; i < 8 && i < one_byte; ++i) {
		void *block = last[(one_byte + i) % 8];
		n += snprintf(text + n, sizeof text - n, "block %" PRIdPTR " %zu\n",
			      (intptr_t)block, block ? malloc_usable_size(block) : 0);
	}
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, text, (size_t)n) != n)
		_exit(99);
	close(fd);
}
