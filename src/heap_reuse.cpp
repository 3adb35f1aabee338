#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reuse.h"
#include "system.h"

int main()
{
	real_system sys;
	reuse_outcome outcome = reuse_run(sys, stdout);
	// As in the run, a stream's error counts though its flush says none.
	if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && outcome.error == 0)
		outcome.error = errno ? errno : EIO;
	if (outcome.failed) {
		std::fprintf(stderr, "heap_reuse: no block of %lu byte%s could be had\n",
			     static_cast<unsigned long>(outcome.failed), outcome.failed == 1 ? "" : "s");
		return 1;
	}
	if (outcome.no_thread) {
		std::fputs("heap_reuse: no thread could be started\n", stderr);
		return 1;
	}
	// Lines that never reached their reader must not end in success.
	if (outcome.error != 0) {
		std::fprintf(stderr, "heap_reuse: write error: %s\n", std::strerror(outcome.error));
		return 1;
	}
	return 0;
}
