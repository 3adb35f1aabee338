// The probe's run: a separator line, polls of "usedtxt" with one one-byte
// block allocated per poll, and a report on eight more blocks. It reaches the
// system only through the System it is given, so tests can stand in a fake:
//   open(name) -> file_ref    read(file, buf, size) -> long
//   close(file)                  alloc(size) -> void*
//   block_size(block) -> std::optional<std::size_t>
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "len.h"
#include "platform.h"
#include "reader.h"

inline constexpr const char* watched_name = "usedtxt";

// The polls end once more misses than this have been counted.
inline constexpr std::int32_t miss_limit = 100000;

inline constexpr int report_blocks = 8;

// Without "usedtxt" a run ends at this miss, having allocated a block in each
// poll before it and then the report's: what a driving process counts on.
inline constexpr std::int32_t last_miss = miss_limit + 1;
inline constexpr std::int32_t blocks_without_usedtxt = miss_limit + report_blocks;

// While "usedtxt" stays in place the polls go on for as long as a driving
// process wants; past this many blocks they stop allocating, so a file left
// behind cannot take all the machine's memory.
inline constexpr std::int32_t held_limit = 1 << 24;

// A poll that cannot open the file counts a miss; one that reads an integer
// makes it the used value. A directory counts as a miss, as on the system the
// probe was made for, where it cannot be opened as a file.
template <class System>
void poll(System& sys, std::int32_t& misses, std::int32_t& used)
{
	file_ref file = sys.open(watched_name);
	if (file == no_file) {
		++misses;
		return;
	}
	bool directory = false;
	auto value = read_int([&](char* buf, std::size_t size) {
		long n = sys.read(file, buf, size);
		directory = n == not_a_file;
		return n;
	});
	sys.close(file);
	if (directory)
		++misses;
	else if (value)
		used = *value;
}

// Returns the reason the first write or flush failed, 0 when none did.
template <class System>
int run(System& sys, std::int32_t& misses, std::FILE* out)
{
	int error = 0;
	// errno is taken at once: the polls' failed opens overwrite it.
	// uClibc-ng's stdio answers a write that failed as if it had not, and
	// marks the stream's error alone.
	auto check = [&](bool ok) {
		if ((!ok || std::ferror(out)) && error == 0)
			error = errno;
	};
	check(std::fputs("--------\n", out) >= 0);
	// A driving process sees the line as polling begins.
	check(std::fflush(out) == 0);

	std::int32_t used = 0;
	std::int32_t held = 0;
	// Volatile, so that every allocation is observable: the optimizer may
	// otherwise drop blocks that nothing reads, and the heap must see them.
	void* volatile block = nullptr;
	for (;;) {
		poll(sys, misses, used);
		if (misses > miss_limit)
			break;
		if (held < held_limit) {
			block = sys.alloc(1);
			if (block)
				++held;
		}
	}

	for (int i = 0; i < report_blocks; ++i) {
		block = sys.alloc(1);
		void* b = block;
		// A block that could not be had is reported as size 0 at 0.
		std::int32_t len = b ? len_of(sys.block_size(b)) : 0;
		check(std::fprintf(out, "used[%5" PRId32 "]    len[%5" PRId32 "]   c[%8" PRIdPTR "]\n",
				   used, len, reinterpret_cast<std::intptr_t>(b)) >= 0);
	}
	return error;
}
