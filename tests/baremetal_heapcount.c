/* Linked into a bare-metal probe with --wrap, for the tests: counts the
 * C library's heap entry (malloc in picolibc, _malloc_r, which newlib's
 * malloc and its streams call, in newlib) and at the exit writes to standard
 * error the number of one-byte allocations, of other allocations made after
 * the first of them, and of one-byte allocations that failed. */
#include <stddef.h>
#include <stdio.h>

static unsigned long one_byte, other_after, failed;

static void *counted(void *block, size_t size)
{
	if (size != 1) {
		if (one_byte > 0)
			++other_after;
		return block;
	}
	++one_byte;
	if (!block)
		++failed;
	return block;
}

#ifdef __PICOLIBC__
void *__real_malloc(size_t size);

void *__wrap_malloc(size_t size)
{
	return counted(__real_malloc(size), size);
}
#else
struct _reent;
void *__real__malloc_r(struct _reent *r, size_t size);

void *__wrap__malloc_r(struct _reent *r, size_t size)
{
	return counted(__real__malloc_r(r, size), size);
}
#endif

void __real__exit(int status);

void __wrap__exit(int status)
{
	unsigned long a = one_byte, b = other_after, c = failed;
	fprintf(stderr, "heapcount one_byte %lu other_after %lu failed %lu\n", a, b, c);
	__real__exit(status);
}
