/* The C library's side of a test heap loaded with LD_PRELOAD that hands out
 * one-byte blocks from a region of its own and leaves every other block to
 * the C library. The heap defines ours(), whether a block lies in its
 * region, and REGION_BLOCK, the bytes each of its blocks holds, before it
 * includes this: its blocks are never freed, and one that is reallocated
 * moves, as much of it as fits, into a block of the new size. */
#include <stddef.h>
#include <string.h>

void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

static int ours(const void *block);

void free(void *block)
{
	if (!ours(block))
		__libc_free(block);
}

void *realloc(void *block, size_t size)
{
	if (!ours(block))
		return __libc_realloc(block, size);
	void *moved = malloc(size);
	if (moved)
		memcpy(moved, block, size < REGION_BLOCK ? size : REGION_BLOCK);
	return moved;
}
