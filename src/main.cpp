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
	run(sys, mem_used, stdout);
	// A report that never reached its reader must not end in success.
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "heap_probe: write error: %s\n", std::strerror(errno));
		return 1;
	}
	return 0;
}
