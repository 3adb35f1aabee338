// Two probes to measure ours against: the same run written the obvious way
// with stdio, and the floor, which does nothing in a poll but the one open
// call that a miss costs.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "probe.h"

inline void poll_stdio(std::int32_t& misses, std::int32_t& used)
{
	std::FILE* f = std::fopen("usedtxt", "r");
	if (!f) {
		++misses;
		return;
	}
	if (std::fscanf(f, "%" SCNd32, &used) != 1) {
		// no integer: the used value stays
	}
	std::fclose(f);
}

inline void poll_floor(std::int32_t& misses, std::int32_t&)
{
	int fd = open("usedtxt", O_RDONLY);
	if (fd < 0)
		++misses;
	else
		close(fd);
}

// The poll loop of a run; keep(block) sees every block allocated.
template <class Poll, class Keep>
void reference_loop(Poll poll, std::int32_t& misses, std::int32_t& used, Keep keep)
{
	for (;;) {
		poll(misses, used);
		if (misses > miss_limit)
			return;
		keep(std::malloc(1));
	}
}

// Volatile, so that the optimizer keeps every allocation.
inline void* volatile reference_block;

// A whole reference run, for timing against the probe from outside.
template <class Poll>
int reference_main(Poll poll)
{
	std::int32_t misses = 0, used = 0;
	std::printf("--------\n");
	std::fflush(stdout);
	reference_loop(poll, misses, used, [](void* b) { reference_block = b; });
	for (int i = 0; i < report_blocks; ++i) {
		void* b = std::malloc(1);
		reference_block = b;
		std::printf("used[%5" PRId32 "]    len[%5zu]   c[%8" PRIdPTR "]\n", used,
			    malloc_usable_size(b), reinterpret_cast<std::intptr_t>(b));
	}
	return 0;
}
