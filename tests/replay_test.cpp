/*
 * Builds heap traces byte by byte, replays each over a system held in memory, and compares the
 * problem reported and the text printed with what the case expects. A row of the table holds a
 * whole trace, a 64-byte header and then its records, and runs on a fake_system of its own, so no
 * read offset or live block carries over to the next. A row expects either counts and no problem,
 * or a problem and no output.
 */
#include "replay.h"
#include "printed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// A trace held in memory, a heap over the C library's that refuses
// requests from a limit up, and counts of memory that follow the bytes it
// holds: resident memory is 4096 bytes and what the live blocks asked for,
// and the kernel's peak 150 bytes past the start.
struct fake_system {
	std::string trace;
	std::size_t offset = 0;
	std::vector<void*> tables = {};
	// Requests from here up get null without asking the C library, so a refusal does not hang on
	// the machine's memory.
	static constexpr std::size_t limit = std::size_t(1) << 40;

	file_ref open(const char* name) { return std::strcmp(name, "trace") == 0 ? 3 : no_file; }
	long read(file_ref, char* buf, std::size_t size)
	{
		// Past the last byte n is 0, which tells the reader that the trace has ended.
		std::size_t n = std::min(size, trace.size() - offset);
		std::memcpy(buf, trace.data() + offset, n);
		offset += n;
		return static_cast<long>(n);
	}
	void close(file_ref) {}
	std::set<void*> blocks = {};

	void* kept(void* block)
	{
		if (block)
			blocks.insert(block);
		return block;
	}
	void* alloc(std::size_t size) { return size >= limit ? nullptr : kept(std::malloc(size)); }
	void* zeroed(std::size_t size) { return size >= limit ? nullptr : kept(std::calloc(1, size)); }
	void* aligned(std::size_t align, std::size_t size)
	{
		// aligned_alloc is given a multiple of the alignment: 20 bytes aligned to 64 ask for 64.
		return size >= limit ? nullptr : kept(std::aligned_alloc(align, (size + align - 1) / align * align));
	}
	void* resize(void* block, std::size_t size)
	{
		if (size >= limit)
			return nullptr;
		// The old address leaves the set before realloc may free it, or the destructor would free
		// it a second time.
		blocks.erase(block);
		return kept(std::realloc(block, size));
	}
	void release(void* block)
	{
		blocks.erase(block);
		std::free(block);
	}
	void* table(std::size_t bytes)
	{
		// malloc(0) may answer null, which would look like a failure, so an empty table takes one
		// byte.
		tables.push_back(std::malloc(bytes ? bytes : 1));
		return tables.back();
	}
	// Both counts are constant, so a replayed case prints a resident peak of 150 and a final 0
	// whatever it allocates.
	memory_count held() { return {4096, "resident pages"}; }
	memory_count peak() { return {4096 + 150, "VmHWM"}; }
	bool restart_peak() { return true; }
	// The replay keeps what it never frees, as a program's end does.
	~fake_system()
	{
		for (void* t : tables)
			std::free(t);
		for (void* b : blocks)
			std::free(b);
	}
};

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xac
// 0x02.
std::string number(std::uint64_t n)
{
	std::string s;
	for (; n >= 0x80; n >>= 7)
		s += static_cast<char>(n | 0x80);
	return s + static_cast<char>(n);
}

// The defaults make a header the replay accepts; a case changes one argument to have it refused.
// Calls and ids are stored lowest byte first, at 16 and 24.
std::string header(std::uint64_t calls, std::uint64_t ids, int word = sizeof(void*), int finished = 1, int version = 1)
{
	std::string h("HEAPTRC");
	h += static_cast<char>(version);
	h += static_cast<char>(word);
	h += static_cast<char>(finished);
	h.resize(64, '\0');
	for (int i = 0; i < 8; ++i) {
		h[16 + i] = static_cast<char>(calls >> (8 * i));
		h[24 + i] = static_cast<char>(ids >> (8 * i));
	}
	return h;
}

// A record: its letter, then its numbers.
std::string rec(char kind, std::vector<std::uint64_t> numbers)
{
	std::string s(1, kind);
	for (std::uint64_t n : numbers)
		s += number(n);
	return s;
}

// Live requests go 10, 22, 112, 100, 120, 20, 0, which gives the peak of 120. Id 1 is taken again
// once freed, so two ids serve seven calls.
const std::string every_kind = rec('m', {0, 10}) + rec('c', {1, 12}) + rec('r', {0, 100}) + rec('f', {1}) +
			       rec('a', {1, 64, 20}) + rec('f', {0}) + rec('f', {1});

struct replay_case {
	const char* name;
	std::string trace;
	const char* problem;	// empty where the trace is replayed
	const char* output;
};

class replay_cases : public testing::TestWithParam<replay_case> {};

TEST_P(replay_cases, replays_a_trace_or_refuses_it_in_one_line)
{
	fake_system sys;
	sys.trace = GetParam().trace;
	replay_outcome out = replay_run(sys, "trace");
	EXPECT_STREQ(out.problem, GetParam().problem);
	std::string text = printed([&](std::FILE* f) {
		if (!out.problem[0]) {
			EXPECT_TRUE(print_replay(f, out));
		}
	});
	EXPECT_EQ(text, GetParam().output);
}

// Bytes and calls are counted from 1 in the messages: the first byte after the header is 65, and
// the tenth byte of a number begun at 66 is 75. Ten bytes carry 70 bits, so that one overflows.
const replay_case cases[] = {
	{"every_kind_of_call", header(7, 2) + every_kind, "",
	 "calls[7] malloc[1] calloc[1] aligned[1] realloc[1] free[3]\n"
	 "requested[peak 120 final 0]\n"
	 "resident[peak 150 final 0] by[VmHWM]\n"},
	{"a_refused_allocation_ends_it", header(3, 2) + rec('m', {0, 5}) + rec('m', {1, 1ull << 40}) + rec('f', {0}),
	 "",
	 "calls[1] malloc[1] calloc[0] aligned[0] realloc[0] free[0]\n"
	 "requested[peak 5 final 5]\n"
	 "resident[peak 150 final 0] by[VmHWM]\n"
	 "refused[malloc 1099511627776 at call 2]\n"},
	{"no_trace", "HEAPLOG" + header(0, 0).substr(7), "is no heap trace", ""},
	{"shorter_than_a_header", header(0, 0).substr(0, 40), "is no heap trace", ""},
	{"another_version", header(0, 0, sizeof(void*), 1, 2), "is a heap trace of version 2, not 1", ""},
	{"another_word_size", header(1, 1, 4) + rec('m', {0, 1}), "was recorded with 4-byte pointers, and this build's are 8", ""},
	{"unfinished", header(1, 1, 8, 0) + rec('m', {0, 1}), "is unfinished: its program ended without its exit handlers", ""},
	{"ends_inside_a_record", header(1, 1) + "m\x00\x80", "is damaged: it ends inside a record", ""},
	{"a_byte_that_begins_no_record", header(1, 1) + "x", "is damaged: byte 65 begins no record", ""},
	{"a_number_past_64_bits", header(1, 1) + "m" + std::string(10, '\xff') + "\x01",
	 "is damaged: a number at byte 75 is past 64 bits", ""},
	{"an_alignment_no_power_of_two", header(1, 1) + rec('a', {0, 24, 8}),
	 "is damaged: call 1 aligns to 24, no power of two", ""},
	{"fewer_calls_than_its_header", header(3, 1) + rec('m', {0, 1}) + rec('f', {0}),
	 "is damaged: it holds 2 calls, and its header says 3", ""},
	{"more_calls_than_its_header", header(1, 1) + rec('m', {0, 1}) + rec('f', {0}),
	 "is damaged: it holds more calls than its header's 1", ""},
	{"more_ids_than_calls", header(1, 2) + rec('m', {0, 1}), "has ids that do not add up: 2 ids for 1 calls", ""},
	{"an_id_past_the_headers", header(1, 1) + rec('m', {5, 1}),
	 "has ids that do not add up: call 1 names id 5 of 1", ""},
	{"a_free_of_an_id_not_in_use", header(1, 1) + rec('f', {0}),
	 "has ids that do not add up: call 1 gives back id 0, which is not in use", ""},
	{"a_resize_of_an_id_not_in_use", header(2, 2) + rec('m', {0, 1}) + rec('r', {1, 4}),
	 "has ids that do not add up: call 2 gives back id 1, which is not in use", ""},
	{"an_id_taken_twice", header(2, 1) + rec('m', {0, 1}) + rec('c', {0, 1}),
	 "has ids that do not add up: call 2 takes id 0, which is in use", ""},
};

// The name becomes part of the test's own, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cases, replay_cases, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<replay_case>& info) { return info.param.name; });

}
