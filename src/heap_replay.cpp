#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "replay.h"
#include "system.h"

// The real system with the rest of the heap's calls, and the platform's
// peak and memory of the program's own.
struct replay_system : real_system {
	void* zeroed(std::size_t size) { return std::calloc(1, size); }
	void* aligned(std::size_t align, std::size_t size)
	{
		// posix_memalign takes no alignment below a pointer's.
		void* at = nullptr;
		return posix_memalign(&at, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? at : nullptr;
	}
	void* resize(void* block, std::size_t size) { return std::realloc(block, size); }
	void release(void* block) { std::free(block); }
	void* table(std::size_t bytes)
	{
		// Its pages written now, so that they are resident before the
		// first count.
		auto p = static_cast<volatile unsigned char*>(map_memory(bytes));
		for (std::size_t i = 0; p && i < bytes; i += page_step)
			p[i] = 0;
		return const_cast<unsigned char*>(p);
	}
	memory_count peak() { return peak_memory(); }
	bool restart_peak() { return ::restart_peak(); }
};

int main(int argc, char** argv)
{
	if (argc != 2) {
		std::fputs("usage: heap_replay TRACE\n", stderr);
		return 2;
	}
	replay_system sys;
	replay_outcome out = replay_run(sys, argv[1]);
	if (out.problem[0]) {
		std::fprintf(stderr, "heap_replay: %s %s\n", argv[1], out.problem);
		return 1;
	}
	// A stream's error counts though its flush says none.
	if (!print_replay(stdout, out) || std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "heap_replay: write error: %s\n", std::strerror(errno ? errno : EIO));
		return 1;
	}
	return 0;
}
