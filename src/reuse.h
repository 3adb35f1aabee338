// heap_reuse's run: what the heap does with a block once it is freed. Like
// heap_sizes's run it reaches the system only through the System it is
// given:
//   alloc(size) -> void*    release(block)
//   in_thread(work, arg) -> thread_run
// A block is freed only to see where it comes back; what a measure is
// given last is kept to the end. The addresses are kept in fixed arrays
// outside the heap, as a container would take its room from the heap
// being measured, and as integers: a freed block's pointer is never used.
#pragma once

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

// The sizes whose freed block may come back at once.
inline constexpr std::size_t again_sizes[] = {1, 24, 100, 1000, 5000};
// The block that the pairs and the order take, and the most pairs asked:
// ASan's quarantine holds 256 MiB, far past it, and valgrind's 20,000,000
// bytes hold some 625,000 such blocks, within it; a million pairs take a
// second or two under valgrind, and no room but a block's anywhere.
inline constexpr std::size_t pair_size = 32;
inline constexpr std::int32_t most_pairs = 1000000;
// The blocks freed in the shuffled order, and that order: each step goes
// at least two places away in the order given, so that no step of the
// frees alone reads as one of the orders of reuse.
inline constexpr int order_blocks = 100;
// Neighbours whose freed pair may make one block.
inline constexpr std::size_t merge_sizes[] = {64, 4000};
inline constexpr std::uintptr_t cache_line = 64;
inline constexpr std::uintptr_t page = 4096;

// The shuffled order of the frees: a step of 37 around the hundred, which
// shares no factor with it, so every block is freed once.
inline int freed_at(int i)
{
	return i * 37 % order_blocks;
}

// The ways in which the freed blocks may come back, as one block follows
// the one before: each of them names a step from the block before, and the
// order's word is the one that every step takes.
enum order_step { lifo, fifo, ascending, descending, given, order_steps };

inline const char* step_name(int s)
{
	static const char* const names[order_steps] = {"lifo", "fifo", "ascending", "descending", "given"};
	return names[s];
}

struct order_count {
	int back;	// the freed blocks given again
	int fresh;	// the blocks given that were none of them
	int steps[order_steps];
};

// The word for the order: none where no block came back, the one step
// that every step took where there is one, else mixed.
inline const char* order_word(const order_count& c)
{
	if (c.back == 0)
		return "none";
	for (int s = 0; s < order_steps; ++s)
		if (c.steps[s] == c.back - 1)
			return step_name(s);
	return "mixed";
}

// A freed block's place in an array of addresses, or -1.
inline int place_of(const std::uintptr_t* at, int n, std::uintptr_t a)
{
	for (int i = 0; i < n; ++i)
		if (at[i] == a)
			return i;
	return -1;
}

// The rank of each given block by address, from the lowest.
inline void rank_by_address(const std::uintptr_t* first, int* rank)
{
	for (int i = 0; i < order_blocks; ++i) {
		rank[i] = 0;
		for (int j = 0; j < order_blocks; ++j)
			rank[i] += first[j] < first[i];
	}
}

// Counts how the blocks given again follow one another: a step is the
// block freed just before the last one back (lifo), or just after it
// (fifo), the next above it or below it by address, or the next as first
// given.
inline order_count count_order(const std::uintptr_t* first, const std::uintptr_t* again)
{
	static std::uintptr_t freed[order_blocks];
	static int rank[order_blocks];
	for (int i = 0; i < order_blocks; ++i)
		freed[i] = first[freed_at(i)];
	rank_by_address(first, rank);
	order_count c = {0, 0, {}};
	int last = -1;
	for (int i = 0; i < order_blocks; ++i) {
		int f = place_of(freed, order_blocks, again[i]);
		if (f < 0) {
			++c.fresh;
			continue;
		}
		++c.back;
		if (last >= 0) {
			int g = freed_at(f), h = freed_at(last);
			c.steps[lifo] += f == last - 1;
			c.steps[fifo] += f == last + 1;
			c.steps[ascending] += rank[g] == rank[h] + 1;
			c.steps[descending] += rank[g] == rank[h] - 1;
			c.steps[given] += g == h + 1;
		}
		last = f;
	}
	return c;
}

struct reuse_outcome {
	std::size_t failed;	// the request whose block could not be had, or 0
	bool no_thread;		// the build has threads, and one could not be started
	int error;		// the reason the first write failed, or 0
};

// The system with the first request whose block could not be had: a
// measure that meets one goes on with 0 for it, which no heap gives, and
// the run prints none of its lines. The boards' C++ has no exceptions.
template <class System>
struct heap {
	System& sys;
	std::size_t failed;

	std::uintptr_t fresh(std::size_t size)
	{
		void* block = sys.alloc(size);
		if (!block && failed == 0)
			failed = size;
		// Read back through a volatile: a compiler may take it that a
		// fresh block never lies where a freed one did, and fold their
		// comparison to false, which is the very thing measured (clang
		// does, so that every heap it built for seemed never to give a
		// block back).
		volatile std::uintptr_t at = reinterpret_cast<std::uintptr_t>(block);
		return at;
	}

	void release(std::uintptr_t block)
	{
		if (block != 0)
			sys.release(reinterpret_cast<void*>(block));
	}
};

// Whether a freed block of the size is the next one given.
template <class System>
bool comes_back(heap<System>& h, std::size_t size)
{
	std::uintptr_t a = h.fresh(size);
	h.release(a);
	return h.fresh(size) == a;
}

// The pairs of an alloc and a free after a block's free until the block
// is given again, counting the alloc that gives it; 0 where most_pairs
// did not.
template <class System>
std::int32_t pairs_until_back(heap<System>& h)
{
	std::uintptr_t a = h.fresh(pair_size);
	h.release(a);
	for (std::int32_t n = 1; n <= most_pairs; ++n) {
		std::uintptr_t b = h.fresh(pair_size);
		if (b == a)
			return n;
		if (h.failed)
			return 0;
		h.release(b);
	}
	return 0;
}

template <class System>
order_count order_back(heap<System>& h)
{
	static std::uintptr_t first[order_blocks], again[order_blocks];
	for (std::uintptr_t& a : first)
		a = h.fresh(pair_size);
	for (int i = 0; i < order_blocks; ++i)
		h.release(first[freed_at(i)]);
	for (std::uintptr_t& a : again)
		a = h.fresh(pair_size);
	return count_order(first, again);
}

enum class joined { merged, apart, distant };

inline const char* joined_name(joined j)
{
	switch (j) {
	case joined::merged:
		return "merged";
	case joined::apart:
		return "apart";
	default:
		return "distant";
	}
}

struct merge_row {
	joined how;
	std::intptr_t gap;	// the second block's address less the first's
};

// Two blocks of the size, a third beyond them so that neither is the
// heap's edge, the two freed, then one of twice the size: merged when it
// starts at the lower of the two. Neighbours lie less than twice the size
// apart, with room for a header between them.
template <class System>
merge_row merge_of(heap<System>& h, std::size_t size)
{
	std::uintptr_t a = h.fresh(size), b = h.fresh(size);
	(void)h.fresh(size);
	merge_row row = {joined::distant, static_cast<std::intptr_t>(b - a)};
	std::uintptr_t low = a < b ? a : b, high = a < b ? b : a;
	h.release(a);
	h.release(b);
	std::uintptr_t both = h.fresh(2 * size);
	if (high - low < 2 * size)
		row.how = both == low ? joined::merged : joined::apart;
	return row;
}

template <class System>
struct thread_block {
	System* sys;
	std::uintptr_t at;	// 0 where it could not be had
};

template <class System>
void alloc_in_thread(void* arg)
{
	auto* t = static_cast<thread_block<System>*>(arg);
	void* block = t->sys->alloc(1);
	t->at = reinterpret_cast<std::uintptr_t>(block);
}

enum class shared { line, page, apart };

inline const char* shared_name(shared s)
{
	switch (s) {
	case shared::line:
		return "line";
	case shared::page:
		return "page";
	default:
		return "apart";
	}
}

inline shared shared_by(std::uintptr_t a, std::uintptr_t b)
{
	if (a / cache_line == b / cache_line)
		return shared::line;
	return a / page == b / page ? shared::page : shared::apart;
}

// Prints the line of the measure a run ended its output with.
inline bool print_again(std::FILE* out, std::size_t size, bool back)
{
	return std::fprintf(out, "again[%5" PRIuPTR "]   %s\n", static_cast<std::uintptr_t>(size),
			    back ? "yes" : "no") >= 0;
}

inline bool print_pairs(std::FILE* out, std::int32_t n)
{
	if (n == 0)
		return std::fprintf(out, "pairs[%5" PRIuPTR "]   more than %" PRId32 "\n",
				    static_cast<std::uintptr_t>(pair_size), most_pairs) >= 0;
	return std::fprintf(out, "pairs[%5" PRIuPTR "]   %" PRId32 "\n", static_cast<std::uintptr_t>(pair_size), n) >=
	       0;
}

inline bool print_order(std::FILE* out, const order_count& c)
{
	bool ok = std::fprintf(out, "order[%5" PRIuPTR "]   %s   back[%d]   fresh[%d]  ",
			       static_cast<std::uintptr_t>(pair_size), order_word(c), c.back, c.fresh) >= 0;
	for (int s = 0; ok && s < order_steps; ++s)
		ok = std::fprintf(out, " %s[%d]", step_name(s), c.steps[s]) >= 0;
	return ok && std::fputs("\n", out) >= 0;
}

inline bool print_merge(std::FILE* out, std::size_t size, const merge_row& row)
{
	return std::fprintf(out, "merge[%5" PRIuPTR "]   %s   gap[%" PRIdPTR "]\n", static_cast<std::uintptr_t>(size),
			    joined_name(row.how), row.gap) >= 0;
}

inline bool print_threads(std::FILE* out, std::uintptr_t a, std::uintptr_t b)
{
	return std::fprintf(out, "threads   %s   gap[%" PRIdPTR "]\n", shared_name(shared_by(a, b)),
			    static_cast<std::intptr_t>(b - a)) >= 0;
}

// Prints a line per measure, in the order heap_reuse(1) gives; a block
// that could not be had ends the run before its measure's line.
template <class System>
reuse_outcome reuse_run(System& sys, std::FILE* out)
{
	reuse_outcome result = {0, false, 0};
	// errno is taken at once, before a later call can change it; as in
	// heap_sizes, each write's own answer is looked at too.
	auto wrote = [&](bool ok) {
		if ((!ok || std::ferror(out)) && result.error == 0)
			result.error = errno ? errno : EIO;
	};
	heap<System> h = {sys, 0};
	auto had = [&] {
		result.failed = h.failed;
		return h.failed == 0;
	};
	for (std::size_t size : again_sizes) {
		bool back = comes_back(h, size);
		if (!had())
			return result;
		wrote(print_again(out, size, back));
	}
	std::int32_t pairs = pairs_until_back(h);
	if (!had())
		return result;
	wrote(print_pairs(out, pairs));
	order_count order = order_back(h);
	if (!had())
		return result;
	wrote(print_order(out, order));
	for (std::size_t size : merge_sizes) {
		merge_row row = merge_of(h, size);
		if (!had())
			return result;
		wrote(print_merge(out, size, row));
	}
	std::uintptr_t mine = h.fresh(1);
	if (!had())
		return result;
	thread_block<System> theirs = {&sys, 0};
	thread_run ran = sys.in_thread(alloc_in_thread<System>, &theirs);
	if (ran == thread_run::none)
		wrote(std::fputs("threads   none\n", out) >= 0);
	else if (ran == thread_run::failed)
		result.no_thread = true;
	else if (theirs.at == 0)
		result.failed = 1;
	else
		wrote(print_threads(out, mine, theirs.at));
	return result;
}
