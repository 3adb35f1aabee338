// WebAssembly on WASI, with wasi-libc: POSIX calls over the host's
// preopened folders, and no loader, so the heap linked in is the only one.
#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

file_ref open_file(const char* name)
{
	int fd = open(name, O_RDONLY | O_NONBLOCK);
	return fd < 0 ? no_file : fd;
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	// WASI opens a directory as readily as a file, and its read then fails
	// with EBADF rather than EISDIR; the descriptor is asked what it names
	// first, so that a directory is a miss as it is on Linux.
	struct stat st;
	if (fstat(static_cast<int>(file), &st) != 0)
		return -1;
	if (S_ISDIR(st.st_mode))
		return not_a_file;
	ssize_t n = read(static_cast<int>(file), buf, size);
	if (n < 0)
		return errno == EISDIR ? not_a_file : -1;
	return static_cast<long>(n);
}

void close_file(file_ref file)
{
	// Nothing was written through the descriptor, so a failed close loses
	// nothing, and the descriptor is released either way.
	(void)close(static_cast<int>(file));
}

std::size_t block_size(void* block)
{
	return malloc_usable_size(block);
}

// The module's linear memory, which grows a 64 KiB page at a time and never
// shrinks: the heap's growth as the engine sees it.
memory_count held_memory()
{
	return {static_cast<std::intptr_t>(__builtin_wasm_memory_size(0) * 65536), "module memory"};
}
