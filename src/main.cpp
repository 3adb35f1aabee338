#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "probe.h"

// Polls in which "usedtxt" failed to open, over the whole run.
std::int32_t mem_used = 0;

namespace {

struct real_system {
	file_ref open(const char* name) { return open_file(name); }
	long read(file_ref f, char* buf, std::size_t size) { return read_file(f, buf, size); }
	void close(file_ref f) { close_file(f); }
	void* alloc(std::size_t size) { return std::malloc(size); }
	std::size_t block_size(void* block) { return ::block_size(block); }
};

}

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
