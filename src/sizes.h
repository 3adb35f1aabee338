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
// Three requests for each power: 512 to 65536 are eight.
inline constexpr int large_sizes = 3 * 8;
static_assert(first_power << 7 == last_power);
// Fresh blocks per request: enough for the small sizes' runs and classes to
// show, fewer where each block is a page or more, so that the whole run
// fits the 4 MiB of RAM of the smallest board that holds the probe's run.
inline constexpr int small_blocks = 16;
inline constexpr int large_blocks = 4;
static_assert(large_blocks <= small_blocks);
// A second batch of each request, taken once every request of its kind has
// had its first: a heap that hands out its blocks at random, or by how many
// of a class it holds, gives another figure there. A small request's is
// half its first, as the board has room for no more; a large request's is
// as many as its first, or as a small one's where the heap may place its
// blocks at random (sizes_run says when).
inline constexpr int second_blocks = 8;
static_assert(second_blocks <= small_blocks);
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

// A block's room where blocks take turns: the bytes of a cycle of gaps
// over its blocks, kept as the two whole numbers.
struct share {
	std::uintptr_t bytes;
	std::uintptr_t blocks;
};

inline bool operator<(const share& a, const share& b)
{
	// The remainders are less than a cycle's blocks, at most half a batch's
	// gaps, so that their products are small.
	return a.bytes / a.blocks < b.bytes / b.blocks ||
	       (a.bytes / a.blocks == b.bytes / b.blocks && a.bytes % a.blocks * b.blocks < b.bytes % b.blocks * a.blocks);
}

inline bool operator==(const share& a, const share& b) { return !(a < b) && !(b < a); }

// What a block takes: one share, or where it varies, the least and the
// greatest, equal when it does not. A grid is a figure of blocks spread
// about, or stepping one way by multiples of the least step, which a few
// of them may share more than the slot by chance.
struct slot_span {
	share low, high;
	bool grid;
};

struct size_row {
	std::size_t request;
	std::int32_t len;  // the heap's answer, as the probe keeps it (len.h)
	slot_span slot;
	placement place;
	bool once;  // the heap had no room for the second batch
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

// The fewest gaps after which the gaps come round again, seen twice at
// least (newlib-nano's 16, 24, 16, 24 every two, emmalloc's 16, 16, 24
// every three), or 0 where they do not.
inline int cycle_of(const std::uintptr_t* at, int n)
{
	int gaps = n - 1;
	for (int p = 1; 2 * p <= gaps; ++p) {
		int i = 0;
		while (i + p < gaps && gap(at, i) == gap(at, i + p))
			++i;
		if (i + p == gaps)
			return p;
	}
	return 0;
}

// The one gap that every gap but one is, and two in a row at least: a
// jump into a new page or run is no block's room. 0 where there is none.
inline std::intptr_t step_of(const std::uintptr_t* at, int n)
{
	for (int i = 0; i + 2 < n; ++i) {
		if (gap(at, i) != gap(at, i + 1))
			continue;
		int other = 0;
		for (int j = 0; j + 1 < n; ++j)
			other += gap(at, j) != gap(at, i);
		return other <= 1 ? gap(at, i) : 0;
	}
	return 0;
}

inline std::uintptr_t gcd(std::uintptr_t a, std::uintptr_t b)
{
	while (b != 0) {
		std::uintptr_t r = a % b;
		a = b;
		b = r;
	}
	return a;
}

// The greatest common divisor of the gaps but the one at skip (none where
// skip is -1).
inline std::uintptr_t divisor_of(const std::uintptr_t* at, int n, int skip)
{
	std::uintptr_t divisor = 0;
	for (int i = 0; i + 1 < n; ++i)
		if (i != skip)
			divisor = gcd(divisor, magnitude(gap(at, i)));
	return divisor;
}

// Where the blocks are spread about, each gap spans other blocks' room
// too: the greatest common divisor of the gaps is the slot. Where that is
// less than the request, one gap may be a jump into another region, whose
// blocks lie on a grid of their own: the least divisor of the other gaps
// that is no less than the request is the slot. Else the nearest two as
// far apart as the block at least bound what it takes: blocks far apart in
// pages of their own share little more than the pages' alignment.
inline std::uintptr_t spread_of(const std::uintptr_t* at, int n, std::size_t request)
{
	std::uintptr_t divisor = divisor_of(at, n, -1);
	if (divisor >= request)
		return divisor;
	std::uintptr_t least = 0, nearest = 0;
	for (int skip = 0; skip + 1 < n; ++skip) {
		std::uintptr_t d = divisor_of(at, n, skip), b = magnitude(gap(at, skip));
		if (d >= request && (least == 0 || d < least))
			least = d;
		if (b >= request && (nearest == 0 || b < nearest))
			nearest = b;
	}
	return least ? least : nearest ? nearest : divisor;
}

// What a block takes, from one batch: a cycle's bytes over its blocks;
// else the step all but one gap take; else, where the blocks go one way
// by uneven steps, from the least gap to the greatest that is no jump, as
// the slot varies; else the room of blocks spread about. The jumps into a
// new page or group are the fewer than half of the gaps that lie past the
// first doubling among them in order, and no block's room: a batch of
// large blocks crosses one in its middle as often as at its end
// (mimalloc's 81920, 966656, 81920 take 81920 each).
inline slot_span slot_of(const std::uintptr_t* at, int n, std::size_t request)
{
	if (int p = cycle_of(at, n)) {
		share s = {magnitude(static_cast<std::intptr_t>(at[p] - at[0])), static_cast<std::uintptr_t>(p)};
		return {s, s, false};
	}
	if (std::intptr_t step = step_of(at, n)) {
		share s = {magnitude(step), 1};
		return {s, s, false};
	}
	if (placement_of(at, n) == placement::scattered) {
		share s = {spread_of(at, n, request), 1};
		return {s, s, true};
	}
	// The gaps in order, by insertion, in a fixed array: a container would
	// take its room from the heap being measured.
	std::uintptr_t sorted[small_blocks] = {};
	int gaps = n - 1;
	for (int i = 0; i < gaps; ++i) {
		int j = i;
		for (; j > 0 && sorted[j - 1] > magnitude(gap(at, i)); --j)
			sorted[j] = sorted[j - 1];
		sorted[j] = magnitude(gap(at, i));
	}
	int top = gaps - 1;
	for (int i = gaps / 2 + 1; i < gaps; ++i)
		if (sorted[i] / 2 >= sorted[i - 1]) {
			top = i - 1;
			break;
		}
	// Steps that are all multiples of the least may be a grid's places met
	// at random, one way by chance.
	bool grid = sorted[0] != 0;
	for (int i = 1; grid && i <= top; ++i)
		grid = sorted[i] % sorted[0] == 0;
	return {{sorted[0], 1}, {sorted[top], 1}, grid};
}

// A share's whole bytes, or 0 where it is no whole number.
inline std::uintptr_t whole(const share& s)
{
	return s.bytes % s.blocks == 0 ? s.bytes / s.blocks : 0;
}

inline bool multiple_of(const share& s, std::uintptr_t unit)
{
	return whole(s) != 0 && whole(s) % unit == 0;
}

// The two batches' figures together: one where they agree, else the slot
// varies from the least to the greatest of them. Where either is a grid
// and every figure is a whole multiple of the least, the least is the
// slot: a heap that hands out its blocks at random puts a few of them on
// every second or third place of its grid as often as not (scudo's 81920
// shows as 163840 one batch in eight).
inline slot_span joined(const slot_span& a, const slot_span& b)
{
	slot_span s = {b.low < a.low ? b.low : a.low, a.high < b.high ? b.high : a.high, a.grid || b.grid};
	std::uintptr_t unit = whole(s.low);
	if (s.grid && unit != 0 && multiple_of(a.low, unit) && multiple_of(a.high, unit) && multiple_of(b.low, unit) &&
	    multiple_of(b.high, unit))
		s.high = s.low;
	return s;
}

// Asks for n fresh blocks of the request, and reads those it had; false
// when it had fewer than least.
template <class System>
bool measure(System& sys, std::size_t request, int n, size_row& row, int least)
{
	std::uintptr_t at[small_blocks];
	void* volatile block = nullptr;
	int had = 0;
	for (; had < n; ++had) {
		block = sys.alloc(request);
		if (!block)
			break;
		at[had] = reinterpret_cast<std::uintptr_t>(block);
	}
	if (had < least)
		return false;
	n = had;
	row.request = request;
	row.once = false;
	row.len = len_of(sys.block_size(reinterpret_cast<void*>(at[n - 1])));
	row.place = placement_of(at, n);
	row.slot = slot_of(at, n, request);
	return true;
}

// A second batch of n blocks of a request whose first gave the row, or of
// as many as the heap has room for, least at least: the slot it gives
// joins the first's.
template <class System>
bool measure_again(System& sys, size_row& row, int n, int least)
{
	size_row again;
	if (!measure(sys, row.request, n, again, least))
		return false;
	row.slot = joined(row.slot, again.slot);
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

// A share in whole bytes where it is one, else to the hundredth, rounded;
// at least width columns wide.
inline bool print_share(std::FILE* out, const share& s, int width)
{
	std::uintptr_t whole = s.bytes / s.blocks, rest = s.bytes % s.blocks;
	if (rest == 0)
		return std::fprintf(out, "%*" PRIuPTR, width, whole) >= 0;
	// A cycle is at most seven blocks: rest / blocks is 6/7 at most, which
	// rounds to 86 hundredths, never to a whole byte.
	return std::fprintf(out, "%*" PRIuPTR ".%02" PRIuPTR, width > 3 ? width - 3 : 0, whole,
			    (rest * 200 + s.blocks) / (2 * s.blocks)) >= 0;
}

inline bool print_row(std::FILE* out, const size_row& row)
{
	bool ok = std::fprintf(out, "request[%5" PRIuPTR "]    len[%5" PRId32 "]   slot[",
			       static_cast<std::uintptr_t>(row.request), row.len) >= 0 &&
		  print_share(out, row.slot.low, 5);
	if (ok && !(row.slot.low == row.slot.high))
		ok = std::fputs("..", out) >= 0 && print_share(out, row.slot.high, 0);
	return ok && std::fprintf(out, "]   %s%s\n", placement_name(row.place), row.once ? "   once" : "") >= 0;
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
	// The small requests' rows wait for their second batches, kept outside
	// the heap as the addresses are.
	static size_row small[small_sizes];
	for (std::size_t request = 1; request <= small_sizes; ++request) {
		if (!measure(sys, request, small_blocks, small[request - 1], small_blocks)) {
			result.failed = request;
			return result;
		}
	}
	bool scatters = false;
	for (size_row& row : small) {
		if (!measure_again(sys, row, second_blocks, second_blocks)) {
			result.failed = row.request;
			return result;
		}
		scatters = scatters || row.place == placement::scattered;
		wrote(print_row(out, row));
	}
	static size_row large[large_sizes];
	size_row* next = large;
	for (std::size_t power = first_power; power <= last_power; power *= 2) {
		for (std::size_t request = power - 1; request <= power + 1; ++request) {
			if (!measure(sys, request, large_blocks, *next++, large_blocks)) {
				result.failed = request;
				return result;
			}
		}
	}
	// Each large request's second batch, where the heap has room for four
	// blocks at least: a board's 4 MiB hold the first batches alone. Four
	// blocks of a heap that hands them out at random step evenly or share
	// a multiple of its grid one row in a few: where the first were a grid,
	// or where the heap scattered a small request's blocks, as no board's
	// heap does, the second batch is as many as a small request's.
	for (size_row& row : large) {
		int again = scatters || row.slot.grid ? small_blocks : large_blocks;
		row.once = !measure_again(sys, row, again, large_blocks);
		wrote(print_row(out, row));
	}
	wrote(print_growth(out, before, after));
	return result;
}
