#include "sizes.h"
#include "printed.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// A heap whose blocks past the one-byte ones of the growth count lie where
// a rule says, at made-up addresses that nothing dereferences; the growth
// count's blocks are written, so those share one real byte.
struct fake_heap {
	std::function<std::uintptr_t(std::size_t request, int nth)> place;
	std::function<std::optional<std::size_t>(std::size_t request)> size = [](std::size_t request) {
		return std::optional<std::size_t>(request);
	};
	memory_count counts[2] = {{4096, "resident pages"}, {4096 + 3400000, "resident pages"}};
	std::size_t fail_at = 0;	// the request whose first block fails
	int room = 0;			// blocks of a large request there is room for, or 0 for all

	long allocs = 0;
	int held_calls = 0;
	std::size_t last_request = 0;
	std::map<std::size_t, int> taken = {};	// blocks of each request so far
	char scratch = 0;

	void* alloc(std::size_t request)
	{
		if (++allocs <= held_blocks)
			return &scratch;
		if (request == fail_at || (room && request > small_sizes && taken[request] == room))
			return nullptr;
		last_request = request;
		return reinterpret_cast<void*>(place(request, taken[request]++));
	}
	std::optional<std::size_t> block_size(void* block)
	{
		EXPECT_NE(block, &scratch);
		return size(last_request);
	}
	memory_count held() { return counts[held_calls++ % 2]; }
};

std::string output_of(fake_heap& heap, std::size_t* failed = nullptr)
{
	std::size_t f = 0;
	std::string s = printed([&](std::FILE* out) { f = sizes_run(heap, out).failed; });
	if (failed)
		*failed = f;
	return s;
}

struct placement_case {
	const char* name;
	std::function<std::uintptr_t(std::size_t, int)> place;
	const char* line_for_24;	// what the run prints for a request of 24 bytes
};

const placement_case placements[] = {
	{"even_steps_up", [](std::size_t r, int n) { return 0x100000 * r + 32u * n; },
	 "request[   24]    len[   24]   slot[   32]   ascending"},
	{"even_steps_down", [](std::size_t r, int n) { return 0x100000 * r - 48u * n; },
	 "request[   24]    len[   24]   slot[   48]   descending"},
	// A jump into a new run is no block's room: the step most blocks take is.
	{"one_jump_into_a_new_run", [](std::size_t r, int n) { return 0x100000 * r + 32u * n + (n >= 5 ? 4080 : 0); },
	 "request[   24]    len[   24]   slot[   32]   ascending"},
	// Most blocks a step apart, a few in another group: the step.
	{"most_in_one_group", [](std::size_t r, int n) { return 0x100000 * r + 48u * n - (n >= 12 ? 8192 : 0); },
	 "request[   24]    len[   24]   slot[   48]   scattered"},
	// Blocks spread about span other blocks: their gaps' common divisor is the slot.
	{"spread_about", [](std::size_t r, int n) { return 0x100000 * r + (n % 2 ? 96u * n : 4096 - 160u * n); },
	 "request[   24]    len[   24]   slot[   32]   scattered"},
	// The last block alone goes back: the blocks are not in order.
	{"last_block_below", [](std::size_t r, int n) { return 0x100000 * r + 32u * n - (n == 15 ? 4096 : 0); },
	 "request[   24]    len[   24]   slot[   32]   scattered"},
	// Chunks of 20 bytes aligned to 8, as newlib-nano's: 16 and 24 by turns,
	// 20 each, in the second batch as in the first.
	{"two_gaps_by_turns", [](std::size_t r, int n) { return 0x100000 * r + 40u * (n / 2) + 16u * (n % 2); },
	 "request[   24]    len[   24]   slot[   20]   ascending"},
	// 16, 16 and 24, as emmalloc's: 56 bytes every three blocks.
	{"a_cycle_of_three_gaps", [](std::size_t r, int n) { return 0x100000 * r + 56u * (n / 3) + 16u * (n % 3); },
	 "request[   24]    len[   24]   slot[18.67]   ascending"},
	// Seven gaps of 32, then eight of 40: no cycle, no one step.
	{"uneven_steps_one_way", [](std::size_t r, int n) { return 0x100000 * r + 32u * n + (n > 7 ? 8u * (n - 7) : 0); },
	 "request[   24]    len[   24]   slot[   32..40]   ascending"},
	// As musl's groups: 64 apart, 112 past a group's header, a jump of
	// 14528 to the next group; a second batch 64 apart throughout. The jump
	// is no block's room, and the slot varies from 64 to 112.
	{"uneven_steps_past_a_jump", [](std::size_t r, int n) {
		 return 0x100000 * r + 64u * n + (n >= 1 ? 48 : 0) + (n >= 8 ? 48 : 0) + (n >= 15 ? 14464 : 0);
	 },
	 "request[   24]    len[   24]   slot[   64..112]   ascending"},
	// The second batch, 16 blocks on, steps 48 where the first stepped 32.
	{"second_batch_otherwise", [](std::size_t r, int n) { return 0x100000 * r + (n < 16 ? 32u * n : 0x10000 + 48u * n); },
	 "request[   24]    len[   24]   slot[   32..48]   ascending"},
};

class sizes_placement : public testing::TestWithParam<placement_case> {};

TEST_P(sizes_placement, reads_slot_and_placement_from_the_blocks)
{
	fake_heap heap{GetParam().place};
	auto lines = lines_of(output_of(heap));
	ASSERT_EQ(lines.size(), 256u + 8 * 3 + 1);
	EXPECT_EQ(lines[23], GetParam().line_for_24);
}

INSTANTIATE_TEST_SUITE_P(heap_sizes, sizes_placement, testing::ValuesIn(placements),
			 [](const auto& info) { return std::string(info.param.name); });

TEST(heap_sizes, asks_every_small_size_then_each_power_of_two_with_its_neighbours)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; }};
	auto lines = lines_of(output_of(heap));
	ASSERT_EQ(lines.size(), 281u);
	EXPECT_EQ(lines[0], "request[    1]    len[    1]   slot[   16]   ascending");
	EXPECT_EQ(lines[255], "request[  256]    len[  256]   slot[   16]   ascending");
	EXPECT_EQ(lines[256], "request[  511]    len[  511]   slot[   16]   ascending");
	EXPECT_EQ(lines[258], "request[  513]    len[  513]   slot[   16]   ascending");
	EXPECT_EQ(lines[279], "request[65537]    len[65537]   slot[   16]   ascending");
	// 16 blocks of each small size and 8 more, 4 and 4 more of each large
	// one, after the 100,000 of the growth count.
	EXPECT_EQ(heap.allocs, 100000 + 256 * (16 + 8) + 24 * (4 + 4));
}

// A large request's four blocks, spread about, at these offsets in its
// region, and the line the run prints for it.
struct large_case {
	const char* name;
	std::uintptr_t at[4];
	std::size_t line;
	const char* printed;
};

const large_case large_requests[] = {
	// Three gaps, each its own: no one gap comes back, so none is a block's
	// room, and the slot is their common divisor.
	{"common_divisor_of_unequal_gaps", {0, 12288, 4096, 20480}, 266,
	 "request[ 4096]    len[ 4096]   slot[ 4096]   scattered"},
	// Blocks in pages of their own: the gaps share only the pages'
	// alignment, less than a block; the nearest two bound its room.
	{"nearest_gap_where_the_divisor_is_less_than_the_block", {0, 20544, 90176, 45120}, 273,
	 "request[16385]    len[16385]   slot[20544]   scattered"},
	// Spread about on a grid of 81920, and the last block in another
	// region: the other gaps' divisor, as the jump shares little with it.
	{"a_grid_past_a_jump_into_another_region", {0, 245760, 81920, 0x3000000 + 4096}, 279,
	 "request[65537]    len[65537]   slot[81920]   scattered"},
	// As mimalloc's: two blocks 81920 apart either side of a jump to the
	// next segment, which is no block's room.
	{"a_jump_between_two_steps", {0, 81920, 1048576, 1130496}, 279,
	 "request[65537]    len[65537]   slot[81920]   ascending"},
};

class sizes_large : public testing::TestWithParam<large_case> {};

TEST_P(sizes_large, reads_the_slot_of_large_blocks)
{
	const large_case& c = GetParam();
	// A second batch, if any, lies as the first in each four, their starts
	// ever farther apart, so that they make no cycle.
	fake_heap heap{[&c](std::size_t r, int n) {
		if (r <= small_sizes)
			return 0x100000 * r + 16u * n;
		return 0x1000000 * r + 0x10000u * (n / 4) * (n / 4) + c.at[n % 4];
	}};
	auto lines = lines_of(output_of(heap));
	ASSERT_EQ(lines.size(), 281u);
	EXPECT_EQ(lines[c.line], c.printed);
}

INSTANTIATE_TEST_SUITE_P(heap_sizes, sizes_large, testing::ValuesIn(large_requests),
			 [](const auto& info) { return std::string(info.param.name); });

// Request 4096's two batches: the first's four blocks at these offsets,
// the second's 16 on a grid of the step, in an order that goes both ways.
struct second_batch_case {
	const char* name;
	std::uintptr_t first[4];
	std::uintptr_t step;
	const char* printed;
	int room = 0;	// blocks of each large request the heap has room for, or 0 for all
	int taken = 4 + 16;
};

const second_batch_case second_batches[] = {
	// A heap at random on a grid of 4096 puts the first four 8192 apart or
	// more: 8192 is every second place of the second batch's 4096.
	{"a_grid_met_by_chance_is_the_lesser", {0, 24576, 8192, 40960}, 4096,
	 "request[ 4096]    len[ 4096]   slot[ 4096]   scattered"},
	// Or the first go one way by uneven steps of 8192 and more.
	{"uneven_steps_on_a_grid_met_by_chance", {0, 8192, 24576, 49152}, 4096,
	 "request[ 4096]    len[ 4096]   slot[ 4096]   ascending"},
	// The second batch's grid a multiple of the first's.
	{"the_first_grid_less", {0, 12288, 4096, 20480}, 12288,
	 "request[ 4096]    len[ 4096]   slot[ 4096]   scattered"},
	// 6144 is no multiple of 4096: the slot varies.
	{"grids_of_no_common_multiple_vary", {0, 12288, 4096, 20480}, 6144,
	 "request[ 4096]    len[ 4096]   slot[ 4096..6144]   scattered"},
	// Room for 6 more blocks, not 16: the 6 are a second batch.
	{"as_many_as_there_is_room_for", {0, 24576, 8192, 40960}, 4096,
	 "request[ 4096]    len[ 4096]   slot[ 4096]   scattered", 10, 10},
};

class sizes_second_batch : public testing::TestWithParam<second_batch_case> {};

TEST_P(sizes_second_batch, takes_16_more_of_a_large_request_off_one_step_and_joins_their_grids)
{
	const second_batch_case& c = GetParam();
	fake_heap heap{[&c](std::size_t r, int n) {
		if (r != 4096)
			return 0x100000 * r + 16u * n;
		return 0x1000000 * r + (n < 4 ? c.first[n] : 0x100000 + c.step * ((n - 4) * 9 % 16));
	}};
	heap.room = c.room;
	auto lines = lines_of(output_of(heap));
	ASSERT_EQ(lines.size(), 281u);
	EXPECT_EQ(lines[266], c.printed);
	EXPECT_EQ(heap.taken[4096], c.taken);
	EXPECT_EQ(heap.taken[4097], 4 + 4);
}

INSTANTIATE_TEST_SUITE_P(heap_sizes, sizes_second_batch, testing::ValuesIn(second_batches),
			 [](const auto& info) { return std::string(info.param.name); });

// A heap that scatters one small request's blocks may place them all at
// random: it has 16 more of each large request, though the first four of
// one step evenly.
TEST(heap_sizes, takes_16_more_of_each_large_request_where_a_small_one_scattered)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + (r == 7 ? 4096 - 16u * n * (n % 2 ? -1 : 1) : 16u * n); }};
	auto lines = lines_of(output_of(heap));
	ASSERT_EQ(lines.size(), 281u);
	EXPECT_EQ(lines[6], "request[    7]    len[    7]   slot[   16]   scattered");
	EXPECT_EQ(heap.taken[7], 16 + 8);
	EXPECT_EQ(heap.taken[512], 4 + 16);
	EXPECT_EQ(heap.taken[65537], 4 + 16);
}

// Blocks that step evenly in both batches, by steps one a multiple of the
// other, take each its step: no chance puts 16 blocks in a row.
TEST(heap_sizes, keeps_even_steps_that_differ_as_a_range)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + (n < 16 ? 32u * n : 0x10000 + 64u * n); }};
	EXPECT_EQ(lines_of(output_of(heap))[23], "request[   24]    len[   24]   slot[   32..64]   ascending");
}

TEST(heap_sizes, says_where_the_heap_had_no_room_for_a_second_batch)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; }};
	heap.room = 6;
	std::size_t failed = 1;
	auto lines = lines_of(output_of(heap, &failed));
	EXPECT_EQ(failed, 0u);
	ASSERT_EQ(lines.size(), 281u);
	EXPECT_EQ(lines[255], "request[  256]    len[  256]   slot[   16]   ascending");
	EXPECT_EQ(lines[279], "request[65537]    len[65537]   slot[   16]   ascending   once");
}

TEST(heap_sizes, shows_a_heap_without_a_size_query_as_minus_one)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; },
		       [](std::size_t) { return std::optional<std::size_t>(); }};
	EXPECT_EQ(lines_of(output_of(heap))[0], "request[    1]    len[   -1]   slot[   16]   ascending");
}

// As the probe marks it: an answer that the 32-bit field cannot hold is -2,
// whatever it would be cut to.
TEST(heap_sizes, shows_a_size_past_the_field_as_minus_two)
{
	for (std::uint64_t answer : {std::uint64_t{2147483648u}, std::uint64_t{4294967320u}, std::uint64_t{SIZE_MAX}}) {
		if (answer > SIZE_MAX)
			continue;
		fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; },
			       [answer](std::size_t) { return std::optional<std::size_t>(answer); }};
		EXPECT_EQ(lines_of(output_of(heap))[0], "request[    1]    len[   -2]   slot[   16]   ascending") << answer;
	}
}

struct growth_case {
	const char* name;
	memory_count before, after;
	const char* line;
};

const growth_case growths[] = {
	{"grown", {4096, "resident pages"}, {4096 + 3400000, "resident pages"},
	 "held[34.00] per one-byte block, by resident pages"},
	{"hundredths_kept", {0, "heap end"}, {1201234, "heap end"}, "held[12.01] per one-byte block, by heap end"},
	{"shrunk", {2000000, "private bytes"}, {1950000, "private bytes"},
	 "held[-0.50] per one-byte block, by private bytes"},
	// Less than a hundredth is no growth, either way.
	{"shrunk_less_than_a_hundredth", {2000000, "heap end"}, {1999999, "heap end"},
	 "held[0.00] per one-byte block, by heap end"},
	// A growth whose bytes times 100 would not fit the width (of this
	// 64-bit test; on a 32-bit build, more than 21 MB).
	{"wider_than_the_width_a_hundred_times", {0, "resident pages"}, {INTPTR_MAX, "resident pages"},
	 "held[92233720368547.75] per one-byte block, by resident pages"},
	// No guess where the count could not be read.
	{"unreadable_before", {-1, "resident pages"}, {4096, "resident pages"},
	 "held[unknown] per one-byte block, by resident pages"},
	{"unreadable_after", {4096, "module memory"}, {-1, "module memory"},
	 "held[unknown] per one-byte block, by module memory"},
};

class sizes_growth : public testing::TestWithParam<growth_case> {};

TEST_P(sizes_growth, prints_the_growth_per_block_as_counted)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; }};
	heap.counts[0] = GetParam().before;
	heap.counts[1] = GetParam().after;
	EXPECT_EQ(lines_of(output_of(heap)).back(), GetParam().line);
	EXPECT_EQ(heap.held_calls, 2);
}

INSTANTIATE_TEST_SUITE_P(heap_sizes, sizes_growth, testing::ValuesIn(growths),
			 [](const auto& info) { return std::string(info.param.name); });

TEST(heap_sizes, keeps_the_reason_of_the_first_write_that_failed)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; }};
	// A stream with no room: every line fails, and the first says why.
	std::FILE* out = std::fopen("/dev/full", "w");
	ASSERT_NE(out, nullptr);
	std::setvbuf(out, nullptr, _IONBF, 0);
	sizes_outcome outcome = sizes_run(heap, out);
	std::fclose(out);
	EXPECT_EQ(outcome.failed, 0u);
	EXPECT_EQ(outcome.error, ENOSPC);
}

TEST(heap_sizes, stops_at_the_request_whose_block_fails)
{
	fake_heap heap{[](std::size_t r, int n) { return 0x100000 * r + 16u * n; }};
	// A request's line waits for its second batch, after the first of every
	// request of its kind.
	heap.fail_at = 13;
	std::size_t failed = 0;
	EXPECT_EQ(lines_of(output_of(heap, &failed)).size(), 0u);
	EXPECT_EQ(failed, 13u);
	fake_heap large{heap.place};
	large.fail_at = 1023;
	auto lines = lines_of(output_of(large, &failed));
	EXPECT_EQ(failed, 1023u);
	ASSERT_EQ(lines.size(), 256u);
	EXPECT_EQ(lines.back(), "request[  256]    len[  256]   slot[   16]   ascending");
}

}
