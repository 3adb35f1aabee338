#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "probe.h"
#include "system.h"

// Polls in which "usedtxt" failed to open, over the whole run.
std::int32_t mem_used = 0;

int main()
{
	real_system sys;
	int error = run(sys, mem_used, stdout);
	// As in the run, a stream's error counts though its flush said none.
	if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && error == 0)
		error = errno;
	// A report that never reached its reader must not end in success.
	if (error != 0) {
		std::fprintf(stderr, "heap_probe: write error: %s\n", std::strerror(error));
		return 1;
	}
	return 0;
}
