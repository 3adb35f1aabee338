// heap_sizes's run: what a block of each request size costs, and how much
// the process grows per one-byte block. Like the probe's run it reaches the
// system only through the System it is given:
//   alloc(size) -> void*    block_size(block) -> std::optional<std::size_t>
//   held() -> memory_count
// Blocks are never freed, so each one asked for is a fresh one, and the
// addresses are kept in fixed arrays: a container would take its room from
// the heap being measured.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "len.h"
#include "platform.h"

// Every request from 1 to this is asked, one by one.
inline constexpr std::size_t small_sizes = 256;
// Past them, each power of two from the first to the last, with its
// neighbours on either side.
inline constexpr std::size_t first_power = 512;
inline constexpr std::size_t last_power = 64 * 1024;
// Fresh blocks per request: enough for the small sizes' runs and classes to
// show, fewer where each block is a page or more, so that the whole run
// fits the 4 MiB of RAM of the smallest board that holds the probe's run.
inline constexpr int small_blocks = 16;
inline constexpr int large_blocks = 4;
static_assert(large_blocks <= small_blocks);
// One-byte blocks between the two counts of the process's memory.
inline constexpr std::int32_t held_blocks = 100000;

enum class placement { ascending, descending, scattered };

inline const char* placement_name(placement p)
{
	switch (p) {
	case placement::ascending:
		return "ascending";
	case placement::descending:
		return "descending";
	default:
		return "scattered";
	}
}

struct size_row {
	std::size_t request;
	std::int32_t len;  // the heap's answer, as the probe keeps it (len.h)
	std::uintptr_t slot;
	placement place;
};

// The blocks' addresses as signed steps from one to the next.
inline std::intptr_t gap(const std::uintptr_t* at, int i)
{
	return static_cast<std::intptr_t>(at[i + 1] - at[i]);
}

inline std::uintptr_t magnitude(std::intptr_t g)
{
	return g < 0 ? static_cast<std::uintptr_t>(-(g + 1)) + 1 : static_cast<std::uintptr_t>(g);
}

inline placement placement_of(const std::uintptr_t* at, int n)
{
	bool up = true, down = true;
	for (int i = 0; i + 1 < n; ++i) {
		up = up && gap(at, i) > 0;
		down = down && gap(at, i) < 0;
	}
	return up ? placement::ascending : down ? placement::descending : placement::scattered;
}

// What a block takes: the gap that the most blocks are apart, where it
// comes back, twice at least and in a quarter of the gaps (a jump into a new
// page or group of blocks is no block's own room); else, where the blocks
// are spread about, the greatest common divisor of the gaps, since each gap
// spans other blocks' room too, or the nearest gap where that divisor is
// less than the request.
inline std::uintptr_t slot_of(const std::uintptr_t* at, int n, std::size_t request)
{
	int most = 0;
	std::uintptr_t step = 0;
	for (int i = 0; i + 1 < n; ++i) {
		int same = 0;
		for (int j = 0; j + 1 < n; ++j)
			same += gap(at, j) == gap(at, i);
		if (same > most) {
			most = same;
			step = magnitude(gap(at, i));
		}
	}
	if (most >= 2 && 4 * most >= n - 1)
		return step;
	std::uintptr_t divisor = 0, nearest = 0;
	for (int i = 0; i + 1 < n; ++i) {
		std::uintptr_t a = divisor, b = magnitude(gap(at, i));
		if (b >= request && (nearest == 0 || b < nearest))
			nearest = b;
		while (b != 0) {
			std::uintptr_t r = a % b;
			a = b;
			b = r;
		}
		divisor = a;
	}
	// A divisor under the request is no block's room: blocks far apart in
	// pages of their own share little more than the pages' alignment. The
	// nearest two, as far apart as the block at least, bound what it takes.
	return divisor >= request || nearest == 0 ? divisor : nearest;
}

// Asks for n fresh blocks of the request; false when one could not be had.
template <class System>
bool measure(System& sys, std::size_t request, int n, size_row& row)
{
	std::uintptr_t at[small_blocks];
	void* volatile block = nullptr;
	for (int i = 0; i < n; ++i) {
		block = sys.alloc(request);
		if (!block)
			return false;
		at[i] = reinterpret_cast<std::uintptr_t>(block);
	}
	row.request = request;
	row.len = len_of(sys.block_size(block));
	row.place = placement_of(at, n);
	row.slot = slot_of(at, n, request);
	return true;
}

// The process's memory as the platform counts it, before and after
// held_blocks one-byte blocks; false when one could not be had. Each block's
// byte is written, as a program writes what it asks for: a heap that keeps
// its blocks apart from their headers leaves untouched pages out of the
// resident count, which would show such a heap costing nothing.
template <class System>
bool growth(System& sys, memory_count& before, memory_count& after)
{
	before = sys.held();
	for (std::int32_t i = 0; i < held_blocks; ++i) {
		auto block = static_cast<volatile char*>(sys.alloc(1));
		if (!block)
			return false;
		*block = 0;
	}
	after = sys.held();
	return true;
}

// The growth per block to the hundredth of a byte, cut short, printed in
// integers of the address's width, the widest that the boards' small printf
// takes. The whole bytes and the hundredths are divided apart, as a 32-bit
// build's growth of more than 21 MB times 100 would overflow that width.
inline bool print_growth(std::FILE* out, const memory_count& before, const memory_count& after)
{
	if (before.bytes < 0 || after.bytes < 0)
		return std::fprintf(out, "held[unknown] per one-byte block, by %s\n", after.measure) >= 0;
	// Two counts of at least 0 are never more than the width apart.
	std::intptr_t grown = after.bytes - before.bytes;
	std::intptr_t bytes = grown < 0 ? -grown : grown;
	std::intptr_t whole = bytes / held_blocks, hundredths = bytes % held_blocks * 100 / held_blocks;
	const char* sign = grown < 0 && (whole || hundredths) ? "-" : "";
	return std::fprintf(out, "held[%s%" PRIdPTR ".%02" PRIdPTR "] per one-byte block, by %s\n", sign, whole,
			    hundredths, after.measure) >= 0;
}

inline bool print_row(std::FILE* out, const size_row& row)
{
	return std::fprintf(out, "request[%5" PRIuPTR "]    len[%5" PRId32 "]   slot[%5" PRIuPTR "]   %s\n",
		     static_cast<std::uintptr_t>(row.request), row.len, row.slot,
		     placement_name(row.place));
}

struct sizes_outcome {
	std::size_t failed;	// the request whose block could not be had, or 0
	int error;		// the reason the first write failed, or 0
};

// Prints a line per request, then the growth per one-byte block; a request
// whose block could not be had ends the run there.
template <class System>
sizes_outcome sizes_run(System& sys, std::FILE* out)
{
	sizes_outcome result = {0, 0};
	// errno is taken at once, before a later call can change it. Some C
	// libraries' streams (picolibc's, as the boards make them) mark no error
	// on the stream, so each write's own answer is looked at too.
	auto wrote = [&](bool ok) {
		if ((!ok || std::ferror(out)) && result.error == 0)
			result.error = errno ? errno : EIO;
	};
	// Counted first, while the heap holds nothing of the other requests'.
	memory_count before, after;
	if (!growth(sys, before, after)) {
		result.failed = 1;
		return result;
	}
	size_row row;
	for (std::size_t request = 1; request <= small_sizes; ++request) {
		if (!measure(sys, request, small_blocks, row)) {
			result.failed = request;
			return result;
		}
		wrote(print_row(out, row));
	}
	for (std::size_t power = first_power; power <= last_power; power *= 2) {
		for (std::size_t request = power - 1; request <= power + 1; ++request) {
			if (!measure(sys, request, large_blocks, row)) {
				result.failed = request;
				return result;
			}
			wrote(print_row(out, row));
		}
	}
	wrote(print_growth(out, before, after));
	return result;
}
