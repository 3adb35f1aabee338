// A sample of the blocks heap_sizes measures, taken apart from it: more
// blocks of each of its requests in one run, and what the heap says the
// last one holds (as heap_sizes's len field keeps it) with every gap between them, printed as
// "request size: gap gap ...", for tests/sizes_sample_test.py to hold
// heap_sizes's lines to. It keeps no growth count, so that its blocks
// fit the board's 4 MiB where heap_sizes's fit beside 100,000 one-byte ones.
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "sizes.h"
#include "system.h"

namespace {

constexpr int many_small = 40;
constexpr int many_large = 6;

std::uintptr_t at[many_small];

// False when a block could not be had or a line not written.
bool sample(real_system& sys, std::size_t request, int n)
{
	for (int i = 0; i < n; ++i) {
		void* block = sys.alloc(request);
		if (!block)
			return false;
		at[i] = reinterpret_cast<std::uintptr_t>(block);
	}
	// The heap's answer as heap_sizes keeps it, in 32 bits.
	std::int32_t size = len_of(sys.block_size(reinterpret_cast<void*>(at[n - 1])));
	bool ok = std::fprintf(stdout, "%" PRIuPTR " %" PRId32 ":", static_cast<std::uintptr_t>(request), size) >= 0;
	for (int i = 0; ok && i + 1 < n; ++i)
		ok = std::fprintf(stdout, " %" PRIdPTR, static_cast<std::intptr_t>(at[i + 1] - at[i])) >= 0;
	return ok && std::fputs("\n", stdout) >= 0;
}

bool run(real_system& sys)
{
	for (std::size_t request = 1; request <= small_sizes; ++request)
		if (!sample(sys, request, many_small))
			return false;
	for (std::size_t power = first_power; power <= last_power; power *= 2)
		for (std::size_t request = power - 1; request <= power + 1; ++request)
			if (!sample(sys, request, many_large))
				return false;
	return true;
}

}

int main()
{
	real_system sys;
	bool ok = run(sys);
	// A stream's error counts though its flush says none.
	if (std::fflush(stdout) != 0 || std::ferror(stdout))
		ok = false;
	if (!ok)
		std::fputs("slot_sample: a block could not be had, or a line not written\n", stderr);
	return ok ? 0 : 1;
}
