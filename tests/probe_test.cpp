/*
 * Runs the polling loop and report in memory against a scripted system, so a run needs no real
 * file, heap or process. A test builds a fake_system from a script of what each poll finds, and
 * run_fake passes it to run, catches the printed text as lines and hands back the fake with its
 * counters. The tests then compare the number of polls and allocations, and the nine printed
 * lines, with figures worked out from the script. Poll and allocation numbers both start at 1, and
 * the expected addresses depend on the allocation number.
 */
#include "probe.h"
#include "printed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// What "usedtxt" is when a poll opens it.
struct entry {
	enum { absent, file, directory } kind = absent;
	std::string text;
};

// Inside fake_system and later, plain absent is this entry object, while the enumerator of the
// same name has to be written entry::absent.
const entry absent{};
entry file(std::string text) { return {entry::file, std::move(text)}; }
const entry directory{entry::directory, ""};

// A system whose "usedtxt" follows a script, poll by poll, and whose heap
// hands out made-up addresses that nothing dereferences.
struct fake_system {
	explicit fake_system(std::function<entry(long poll)> script,
			     std::function<bool(long alloc)> alloc_fails = [](long) { return false; })
		: script(std::move(script)), alloc_fails(std::move(alloc_fails))
	{
	}

	std::function<entry(long poll)> script;
	std::function<bool(long alloc)> alloc_fails;

	long polls = 0;
	long opened = 0;
	long closed = 0;
	long allocs = 0;
	entry current;
	std::size_t at = 0;

	file_ref open(const char* name)
	{
		EXPECT_STREQ(name, "usedtxt");
		current = script(++polls);
		// An absent file is not counted as opened, so the check in run_fake that opened equals
		// closed expects no close for it.
		if (current.kind == entry::absent)
			return no_file;
		++opened;
		at = 0;
		return 3;
	}

	long read(file_ref, char* buf, std::size_t size)
	{
		// A directory opens but refuses to be read, so it has already counted as opened and must
		// still be closed.
		if (current.kind == entry::directory)
			return not_a_file;
		// Hands out the text in pieces of at most size bytes; once at reaches the end this gives
		// 0, the end of the file. open sets at back to 0 for the next poll.
		std::size_t n = std::min(size, current.text.size() - at);
		std::memcpy(buf, current.text.data() + at, n);
		at += n;
		return static_cast<long>(n);
	}

	void close(file_ref) { ++closed; }

	void* alloc(std::size_t size)
	{
		EXPECT_EQ(size, 1u);
		// Failed allocations are numbered too, so each one leaves a gap of 16 in the addresses.
		++allocs;
		if (alloc_fails(allocs))
			return nullptr;
		// The first allocation gives 4096 + 16 = 4112, the second 4128, so an address in the
		// report tells which allocation made it.
		return reinterpret_cast<void*>(std::uintptr_t{4096} + 16 * allocs);
	}

	std::optional<std::size_t> size = 24;  // of every block, none without a size query
	std::optional<std::size_t> block_size(void*) { return size; }
};

// "usedtxt" is what `during` says for polls first..last and absent otherwise.
std::function<entry(long)> window(long first, long last, entry during)
{
	// Both ends are included: window(50001, 50010, ...) shows the file for ten polls. The closure
	// holds its own copy of during.
	return [=](long poll) { return poll >= first && poll <= last ? during : absent; };
}

struct result {
	fake_system sys;
	std::int32_t misses = 0;
	std::vector<std::string> lines = {};
};

result run_fake(fake_system sys)
{
	result r{std::move(sys)};
	// run works on the copy inside the result, so the counters and misses can be read after it
	// returns.
	r.lines = lines_of(printed([&](std::FILE* out) { EXPECT_EQ(run(r.sys, r.misses, out), 0); }));
	EXPECT_EQ(r.sys.opened, r.sys.closed) << "every file opened is closed in its poll";
	return r;
}

// The size is fixed at 24, the fake's default, so this fits only tests that leave size alone.
std::string report_line(std::int32_t used, long alloc)
{
	char line[80];
	std::snprintf(line, sizeof line, "used[%5d]    len[   24]   c[%8ld]", used, 4096 + 16 * alloc);
	return line;
}

struct polls_case {
	const char* name;
	std::function<entry(long)> script;
	long polls;
	std::int32_t used;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of the
// struct.
void PrintTo(const polls_case& c, std::ostream* os) { *os << c.name; }

class polls : public testing::TestWithParam<polls_case> {};

// Every poll allocates one block except the one that ends the loop, so the
// heap sees polls - 1 + 8 blocks, and only misses end the run.
TEST_P(polls, end_after_the_hundred_thousand_and_first_miss)
{
	const auto& c = GetParam();
	auto r = run_fake(fake_system(c.script));
	EXPECT_EQ(r.misses, last_miss);
	EXPECT_EQ(r.sys.polls, c.polls);
	EXPECT_EQ(r.sys.allocs, c.polls - 1 + report_blocks);
	ASSERT_EQ(r.lines.size(), 9u);
	EXPECT_EQ(r.lines[0], "--------");
	for (int i = 1; i <= 8; ++i)
		EXPECT_EQ(r.lines[i], report_line(c.used, c.polls - 1 + i));
}

// A poll that reads a file is no miss even if the text has no integer, so each one lengthens the
// run by one poll: "7", "x" and "" give last_miss + 3 and keep 7. From "-3 8" the first integer,
// -3, is taken.
INSTANTIATE_TEST_SUITE_P(cases, polls, testing::Values(
	polls_case{"no_file", [](long) { return absent; }, last_miss, 0},
	polls_case{"file_at_the_start", window(1, 5, file("42")), last_miss + 5, 42},
	polls_case{"misses_add_up_around_the_file", window(50001, 50010, file("5\n")), last_miss + 10, 5},
	polls_case{"file_in_the_last_possible_poll", window(last_miss, last_miss, file("9")), last_miss + 1, 9},
	polls_case{"directory_counts_as_a_miss", [](long) { return directory; }, last_miss, 0},
	polls_case{"no_integer_keeps_the_used_value",
		   [](long p) { return p == 1 ? file("7") : p == 2 ? file("x") : p == 3 ? file("") : absent; },
		   last_miss + 3, 7},
	polls_case{"latest_integer_wins",
		   [](long p) { return p == 1 ? file("7") : p == 2 ? file("-3 8") : absent; },
		   last_miss + 2, -3}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(polls, hold_at_most_the_bound_and_count_only_blocks_had)
{
	// With the first 50 allocations failing, the bound is reached at poll held_limit + 50. The 50
	// polls with a file after that, and the misses, must allocate nothing, so the next allocation
	// is the report's first.
	const long present = held_limit + 100;
	const long failing = 50;
	fake_system sys(window(1, present, file("1")), [&](long a) { return a <= failing; });
	auto r = run_fake(std::move(sys));
	EXPECT_EQ(r.sys.polls, present + last_miss);
	EXPECT_EQ(r.sys.allocs, held_limit + failing + report_blocks);
	EXPECT_EQ(r.lines[1], report_line(1, held_limit + failing + 1));
}

TEST(report, shows_a_block_that_could_not_be_had_as_size_0_at_0)
{
	// With no file at all the polls take miss_limit blocks, so this is the number of the report's
	// third block.
	const long third = miss_limit + 3;
	auto r = run_fake(fake_system([](long) { return absent; }, [&](long a) { return a == third; }));
	ASSERT_EQ(r.lines.size(), 9u);
	EXPECT_EQ(r.lines[2], report_line(0, third - 1));
	// The fake answers 24 for a null block as well, so the 0 here has to come from the report
	// itself.
	EXPECT_EQ(r.lines[3], "used[    0]    len[    0]   c[       0]");
	EXPECT_EQ(r.lines[4], report_line(0, third + 1));
}

TEST(report, shows_a_block_size_past_16_bits_whole)
{
	// Cut to 16 bits, 65560 would show as 24 and 1048584 as 8, both believable sizes.
	for (auto [size, len] : {std::pair{std::size_t{65560}, "len[65560]"}, {std::size_t{1048584}, "len[1048584]"}}) {
		fake_system sys([](long) { return absent; });
		sys.size = size;
		auto r = run_fake(sys);
		ASSERT_EQ(r.lines.size(), 9u);
		for (std::size_t i = 1; i < r.lines.size(); ++i)
			EXPECT_NE(r.lines[i].find(std::string("]    ") + len + "   c["), std::string::npos) << r.lines[i];
	}
}

struct answer_case {
	const char* name;
	std::optional<std::uint64_t> answer;
	const char* len;
};

void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

class answers : public testing::TestWithParam<answer_case> {};

// The field is 32 bits and signed: an answer past it is marked, never cut to
// a smaller size that would pass for the heap's.
TEST_P(answers, show_the_heaps_size_or_mark_what_the_field_cannot_hold)
{
	const auto& c = GetParam();
	// With a 32-bit size_t the cast below would turn 4294967320 into 24, and the case would no
	// longer test a size past the field.
	if (c.answer && *c.answer > SIZE_MAX)
		GTEST_SKIP() << "no such answer from a heap of this build's width";
	fake_system sys([](long) { return absent; });
	sys.size = c.answer ? std::optional<std::size_t>(*c.answer) : std::nullopt;
	auto r = run_fake(sys);
	ASSERT_EQ(r.lines.size(), 9u);
	for (std::size_t i = 1; i < r.lines.size(); ++i)
		EXPECT_NE(r.lines[i].find(std::string("]    ") + c.len + "   c["), std::string::npos) << r.lines[i];
}

INSTANTIATE_TEST_SUITE_P(report, answers, testing::Values(
	answer_case{"largest_that_fits", 2147483647, "len[2147483647]"},
	answer_case{"no_size_query", std::nullopt, "len[   -1]"},
	answer_case{"two_to_the_31", 2147483648u, "len[   -2]"},
	answer_case{"past_32_bits", 4294967320u, "len[   -2]"},
	answer_case{"size_max", SIZE_MAX, "len[   -2]"}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(report, widens_fields_and_keeps_the_sign_inside)
{
	// "-17" is padded to the width of five, while longer values, down to the smallest 32-bit
	// integer, widen the field uncut.
	for (auto [text, used] : {std::pair{"-17", "  -17"}, {"1234567", "1234567"}, {"-2147483648", "-2147483648"}}) {
		auto r = run_fake(fake_system(window(1, 1, file(text))));
		ASSERT_EQ(r.lines.size(), 9u);
		EXPECT_EQ(r.lines[8].substr(0, r.lines[8].find(']') + 1), std::string("used[") + used + "]");
	}
}

}
