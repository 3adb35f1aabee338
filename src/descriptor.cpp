// A POSIX descriptor's read and close, shared by src/platform_linux.cpp and
// WASI's side of src/platform_wasi.cpp.
#include "descriptor.h"

#include <cerrno>
#include <unistd.h>

long read_descriptor(file_ref file, char* buf, std::size_t size)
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
