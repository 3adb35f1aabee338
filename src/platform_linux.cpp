// Linux, with glibc or musl. Plain system calls rather than stdio
// streams: a stream allocates on the heap that the probe is measuring.
#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

file_ref open_file(const char* name)
{
	// O_NONBLOCK keeps a FIFO from waiting for a writer; O_NOCTTY keeps a
	// terminal behind a link from becoming ours.
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	return fd < 0 ? no_file : fd;
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	// No retry on EINTR: the probe catches no signal, and neither a regular
	// file nor a non-blocking FIFO makes the call wait.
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
	// Resolved at run time, so a heap loaded with LD_PRELOAD answers for
	// its own blocks.
	return malloc_usable_size(block);
}
