#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sizes.h"
#include "system.h"

int main()
{
	real_system sys;
	std::size_t failed = sizes_run(sys, stdout);
	bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
	int error = errno;
	if (failed) {
		std::fprintf(stderr, "heap_sizes: no block of %lu byte%s could be had\n", static_cast<unsigned long>(failed),
			     failed == 1 ? "" : "s");
		return 1;
	}
	// A table that never reached its reader must not end in success.
	if (lost) {
		std::fprintf(stderr, "heap_sizes: write error: %s\n", error ? std::strerror(error) : "output lost");
		return 1;
	}
	return 0;
}
