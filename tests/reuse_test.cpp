#include "reuse.h"
#include "printed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// Which freed block a fake heap gives first, of those of the size asked.
// cached: the last seven freed first, from a cache of seven, last in first
// out; past them, the others in the order freed (as glibc's tcache and
// lists do).
enum class pick { last_freed, first_freed, lowest, first_made, cached, never };

// A heap at made-up addresses that nothing dereferences. A block takes its
// request rounded up to 16 bytes, and a 16-byte header before it; fresh
// blocks follow one another upwards, or where scattered, lie 8192 bytes
// apart in a shuffled order. A freed block waits behind as many later
// frees as the quarantine holds before it may be given again; a heap that
// merges joins freed neighbours and gives the lowest freed block that
// fits, split to the request.
struct fake_heap {
	pick reuse = pick::last_freed;
	std::size_t quarantine = 0;
	bool merges = false;
	bool scattered = false;
	std::size_t fail_at = 0;		// the request that gets no block
	thread_run threads = thread_run::done;
	// The two threads' one-byte blocks, where given: the first thread's is
	// any one-byte block asked for once a 32-byte one has been, theirs is
	// 0 for none.
	std::uintptr_t mine = 0, theirs = 0;

	struct block {
		std::uintptr_t at;
		std::size_t room;	// with the header
		long made;		// how many fresh blocks came before it
	};
	std::uintptr_t top = 0x100000;
	long made = 0;
	std::vector<block> cache = {};
	bool in_other_thread = false;
	bool pairs_begun = false;
	std::map<std::uintptr_t, block> live = {};
	std::deque<block> waiting = {};
	std::vector<block> freed = {};

	static std::size_t room_of(std::size_t request) { return (request + 15) / 16 * 16 + 16; }

	void* alloc(std::size_t request)
	{
		if (request == fail_at)
			return nullptr;
		if (in_other_thread)
			return reinterpret_cast<void*>(theirs);
		pairs_begun = pairs_begun || request == 32;
		if (request == 1 && pairs_begun && mine != 0)
			return reinterpret_cast<void*>(mine);
		std::size_t room = room_of(request);
		int at = choose(room);
		block b;
		if (int c = cached(room); c >= 0) {
			b = cache[c];
			cache.erase(cache.begin() + c);
		} else if (at >= 0) {
			b = freed[at];
			freed.erase(freed.begin() + at);
			if (b.room > room) {
				freed.push_back({b.at + room, b.room - room, b.made});
				b.room = room;
			}
		} else {
			b = {scattered ? 0x100000 + 8192 * static_cast<std::uintptr_t>(made * 13 % 1024) : top, room, made};
			++made;
			top += room;
		}
		live[b.at + 16] = b;
		return reinterpret_cast<void*>(b.at + 16);
	}

	// The freed block the heap gives for a request of room, or -1.
	int choose(std::size_t room)
	{
		int best = -1;
		int n = static_cast<int>(freed.size());
		for (int i = 0; i < n; ++i) {
			const block& b = freed[i];
			if (merges ? b.room < room : b.room != room)
				continue;
			if (best < 0)
				best = i;
			else if (reuse == pick::last_freed)
				best = i;
			else if (reuse == pick::lowest && b.at < freed[best].at)
				best = i;
			else if (reuse == pick::first_made && b.made < freed[best].made)
				best = i;
		}
		return best;
	}

	// The last block of room in the cache, or -1.
	int cached(std::size_t room)
	{
		for (int i = static_cast<int>(cache.size()) - 1; i >= 0; --i)
			if (cache[i].room == room)
				return i;
		return -1;
	}

	void release(void* p)
	{
		auto it = live.find(reinterpret_cast<std::uintptr_t>(p));
		ASSERT_NE(it, live.end()) << "a block freed twice, or never given";
		block b = it->second;
		live.erase(it);
		if (reuse == pick::never)
			return;
		if (reuse == pick::cached && cache.size() < 7) {
			cache.push_back(b);
			return;
		}
		waiting.push_back(b);
		while (waiting.size() > quarantine) {
			freed.push_back(waiting.front());
			waiting.pop_front();
			if (merges)
				merge();
		}
	}

	// Joins the freed blocks that touch, as often as two do.
	void merge()
	{
		for (std::size_t i = 0; i < freed.size(); ++i)
			for (std::size_t j = 0; j < freed.size(); ++j)
				if (i != j && freed[i].at + freed[i].room == freed[j].at) {
					freed[i].room += freed[j].room;
					freed.erase(freed.begin() + j);
					return merge();
				}
	}

	thread_run in_thread(void (*work)(void*), void* arg)
	{
		if (threads != thread_run::done)
			return threads;
		in_other_thread = true;
		work(arg);
		in_other_thread = false;
		return thread_run::done;
	}
};

std::string output_of(fake_heap& heap, reuse_outcome* outcome = nullptr)
{
	reuse_outcome o{};
	std::string s = printed([&](std::FILE* out) { o = reuse_run(heap, out); });
	if (outcome)
		*outcome = o;
	return s;
}

struct heap_case {
	const char* name;
	fake_heap heap;
	// The lines of every measure but the threads'.
	std::vector<std::string> lines;
};

const std::vector<std::string> all_again = {
	"again[    1]   yes", "again[   24]   yes", "again[  100]   yes", "again[ 1000]   yes", "again[ 5000]   yes",
};

std::vector<std::string> with_again(std::vector<std::string> rest, const std::vector<std::string>& again = all_again)
{
	rest.insert(rest.begin(), again.begin(), again.end());
	return rest;
}

fake_heap quarantined(std::size_t n)
{
	fake_heap h;
	h.quarantine = n;
	return h;
}

fake_heap picking(pick p, bool scattered = false, bool merges = false)
{
	fake_heap h;
	h.reuse = p;
	h.scattered = scattered;
	h.merges = merges;
	return h;
}

const heap_case heaps[] = {
	{"last_freed_first", picking(pick::last_freed),
	 with_again({
		 "pairs[   32]   1",
		 "order[   32]   lifo   back[100]   fresh[0]   lifo[99] fifo[0] ascending[0] descending[0] given[0]",
		 "merge[   64]   apart   gap[80]",
		 "merge[ 4000]   apart   gap[4016]",
	 })},
	{"first_freed_first", picking(pick::first_freed),
	 with_again({
		 "pairs[   32]   1",
		 "order[   32]   fifo   back[100]   fresh[0]   lifo[0] fifo[99] ascending[0] descending[0] given[0]",
		 "merge[   64]   apart   gap[80]",
		 "merge[ 4000]   apart   gap[4016]",
	 })},
	// Its blocks come as they were first given, which the upward order of
	// fresh blocks makes ascending too: the word is the first of the two.
	{"lowest_address_first", picking(pick::lowest),
	 with_again({
		 "pairs[   32]   1",
		 "order[   32]   ascending   back[100]   fresh[0]   lifo[0] fifo[0] ascending[99] descending[0] given[99]",
		 "merge[   64]   apart   gap[80]",
		 "merge[ 4000]   apart   gap[4016]",
	 })},
	// The hundred lie 13 places of 8192 bytes apart, wrapping round 1024
	// places once: 56 of them lie next above the one made before by
	// address, among the hundred, and so a merge's two are far apart.
	{"first_made_first_where_scattered", picking(pick::first_made, true),
	 with_again({
		 "pairs[   32]   1",
		 "order[   32]   given   back[100]   fresh[0]   lifo[0] fifo[0] ascending[56] descending[0] given[99]",
		 "merge[   64]   distant   gap[106496]",
		 "merge[ 4000]   distant   gap[106496]",
	 })},
	// The first seven freed fill the cache and come back last in first
	// out, the other 93 in the order freed: six steps of one, 92 of the
	// other, and one between the two.
	{"a_cache_then_the_order_freed", picking(pick::cached),
	 with_again({
		 "pairs[   32]   1",
		 "order[   32]   mixed   back[100]   fresh[0]   lifo[6] fifo[92] ascending[0] descending[0] given[0]",
		 "merge[   64]   apart   gap[80]",
		 "merge[ 4000]   apart   gap[4016]",
	 })},
	{"merging_neighbours", picking(pick::lowest, false, true),
	 with_again({
		 "pairs[   32]   1",
		 "order[   32]   ascending   back[100]   fresh[0]   lifo[0] fifo[0] ascending[99] descending[0] given[99]",
		 "merge[   64]   merged   gap[80]",
		 "merge[ 4000]   merged   gap[4016]",
	 })},
	// Each block waits behind the next ten frees: the eleventh pair gives
	// it back, and the last ten of the hundred never come back.
	{"a_quarantine_of_ten", quarantined(10),
	 with_again({
			    "pairs[   32]   11",
			    "order[   32]   lifo   back[90]   fresh[10]   lifo[89] fifo[0] ascending[0] descending[0] given[0]",
			    "merge[   64]   apart   gap[80]",
			    "merge[ 4000]   apart   gap[4016]",
		    },
		    {"again[    1]   no", "again[   24]   no", "again[  100]   no", "again[ 1000]   no", "again[ 5000]   no"})},
	{"never_gives_a_freed_block", picking(pick::never),
	 with_again({
			    "pairs[   32]   more than 1000000",
			    "order[   32]   none   back[0]   fresh[100]   lifo[0] fifo[0] ascending[0] descending[0] given[0]",
			    "merge[   64]   apart   gap[80]",
			    "merge[ 4000]   apart   gap[4016]",
		    },
		    {"again[    1]   no", "again[   24]   no", "again[  100]   no", "again[ 1000]   no", "again[ 5000]   no"})},
};

class reuse_heaps : public testing::TestWithParam<heap_case> {};

TEST_P(reuse_heaps, reads_the_reuse_from_the_blocks_given)
{
	fake_heap heap = GetParam().heap;
	heap.theirs = 0x5000;
	reuse_outcome outcome;
	auto lines = lines_of(output_of(heap, &outcome));
	EXPECT_EQ(outcome.failed, 0u);
	EXPECT_FALSE(outcome.no_thread);
	ASSERT_EQ(lines.size(), 10u);
	lines.pop_back();
	EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(heap_reuse, reuse_heaps, testing::ValuesIn(heaps),
			 [](const auto& info) { return std::string(info.param.name); });

struct thread_case {
	const char* name;
	thread_run threads;
	std::uintptr_t mine, theirs;
	const char* line;
};

const thread_case thread_cases[] = {
	{"one_cache_line", thread_run::done, 0x10010, 0x10020, "threads   line   gap[16]"},
	{"one_page_across_a_line", thread_run::done, 0x10030, 0x10040, "threads   page   gap[16]"},
	{"one_page_below", thread_run::done, 0x10f00, 0x10e00, "threads   page   gap[-256]"},
	{"pages_apart", thread_run::done, 0x10ff8, 0x11008, "threads   apart   gap[16]"},
	{"far_apart", thread_run::done, 0x10010, 0x2010010, "threads   apart   gap[33554432]"},
	{"no_threads_on_the_build", thread_run::none, 0x10010, 0, "threads   none"},
};

class reuse_threads : public testing::TestWithParam<thread_case> {};

TEST_P(reuse_threads, tells_where_the_threads_blocks_lie)
{
	fake_heap heap;
	heap.threads = GetParam().threads;
	heap.mine = GetParam().mine;
	heap.theirs = GetParam().theirs;
	reuse_outcome outcome;
	auto lines = lines_of(output_of(heap, &outcome));
	EXPECT_EQ(outcome.failed, 0u);
	EXPECT_FALSE(outcome.no_thread);
	ASSERT_EQ(lines.size(), 10u);
	EXPECT_EQ(lines.back(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(heap_reuse, reuse_threads, testing::ValuesIn(thread_cases),
			 [](const auto& info) { return std::string(info.param.name); });

TEST(heap_reuse, stops_before_the_line_of_a_measure_whose_block_fails)
{
	fake_heap heap;
	heap.fail_at = 1000;
	reuse_outcome outcome;
	auto lines = lines_of(output_of(heap, &outcome));
	EXPECT_EQ(outcome.failed, 1000u);
	EXPECT_EQ(lines, (std::vector<std::string>{"again[    1]   yes", "again[   24]   yes", "again[  100]   yes"}));
	// The merge's block of twice 4000 bytes.
	fake_heap merging;
	merging.fail_at = 8000;
	lines = lines_of(output_of(merging, &outcome));
	EXPECT_EQ(outcome.failed, 8000u);
	ASSERT_EQ(lines.size(), 8u);
	EXPECT_EQ(lines.back(), "merge[   64]   apart   gap[80]");
}

TEST(heap_reuse, fails_where_the_thread_gets_no_block_or_never_starts)
{
	fake_heap blockless;
	blockless.theirs = 0;
	reuse_outcome outcome;
	EXPECT_EQ(lines_of(output_of(blockless, &outcome)).size(), 9u);
	EXPECT_EQ(outcome.failed, 1u);
	EXPECT_FALSE(outcome.no_thread);
	fake_heap unstarted;
	unstarted.threads = thread_run::failed;
	EXPECT_EQ(lines_of(output_of(unstarted, &outcome)).size(), 9u);
	EXPECT_EQ(outcome.failed, 0u);
	EXPECT_TRUE(outcome.no_thread);
}

TEST(heap_reuse, keeps_the_reason_of_the_first_write_that_failed)
{
	fake_heap heap;
	heap.theirs = 0x5000;
	// A stream with no room: every line fails, and the first says why.
	std::FILE* out = std::fopen("/dev/full", "w");
	ASSERT_NE(out, nullptr);
	std::setvbuf(out, nullptr, _IONBF, 0);
	reuse_outcome outcome = reuse_run(heap, out);
	std::fclose(out);
	EXPECT_EQ(outcome.failed, 0u);
	EXPECT_EQ(outcome.error, ENOSPC);
}

}
