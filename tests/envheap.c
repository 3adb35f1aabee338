/* A heap that tells what environment a run gives it, loaded with LD_PRELOAD:
 * the C library's own, whose constructor writes each of its environment's
 * entries, each ended by a NUL, to the file named by the library's own path
 * with ".env" after it. It learns that path from the loader, so that no
 * setting of the run's is needed to find it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static const char here; /* an address in this library, for dladdr */

void *__libc_malloc(size_t size);

static size_t (*libc_usable_size)(void *);

/* Its own, that the tool takes it for a heap, and the probe finds a size
 * query in it; the blocks are the C library's. */
void *malloc(size_t size)
{
	return __libc_malloc(size);
}

size_t malloc_usable_size(void *block)
{
	return libc_usable_size(block);
}

__attribute__((constructor)) static void tell(void)
{
	/* POSIX's way to take a function from dlsym; a cast is not ISO C. */
	*(void **)&libc_usable_size = dlsym(RTLD_NEXT, "malloc_usable_size");
	Dl_info self;
	char path[4096];
	if (!libc_usable_size)
		_exit(97);
	if (!dladdr(&here, &self) || !self.dli_fname ||
	    snprintf(path, sizeof path, "%s.env", self.dli_fname) >= (int)sizeof path)
		_exit(98);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		_exit(99);
	for (char **entry = environ; *entry; ++entry) {
		size_t size = strlen(*entry) + 1;
		if (write(fd, *entry, size) != (ssize_t)size)
			_exit(99);
	}
	if (close(fd) != 0)
		_exit(99);
}
