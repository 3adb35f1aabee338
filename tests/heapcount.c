/* A heap for the tests, loaded with LD_PRELOAD: the C library's own, with
 * each call counted. At exit it writes to $HEAPCOUNT_OUT the number of
 * one-byte allocations, the number of any other heap calls made after the
 * first of them, and the address and usable size of the last eight. */
#define _GNU_SOURCE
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

static void other(void)
{
	if (one_byte > 0)
		++other_after;
}

void *malloc(size_t size)
{
	void *block = __libc_malloc(size);
	if (size == 1)
		last[one_byte++ % 8] = block;
	else
		other();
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
			      (intptr_t)block, malloc_usable_size(block));
	}
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || write(fd, text, (size_t)n) != n)
		_exit(99);
	close(fd);
}
