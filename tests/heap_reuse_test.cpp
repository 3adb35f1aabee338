// heap_reuse end to end, beside the probe of the build under test and
// through the same launcher.
#include "probe_harness.h"

namespace {

std::string reuse_program()
{
	const target& t = probe_under_test();
	fs::path probe = t.probe;
	return (probe.parent_path() / (t.windows ? "heap_reuse.exe" : "heap_reuse")).string();
}

// Every line as heap_reuse(1) gives its form, in its order.
const std::vector<std::regex> reuse_forms = {
	std::regex(R"(again\[    1\]   (yes|no))"),
	std::regex(R"(again\[   24\]   (yes|no))"),
	std::regex(R"(again\[  100\]   (yes|no))"),
	std::regex(R"(again\[ 1000\]   (yes|no))"),
	std::regex(R"(again\[ 5000\]   (yes|no))"),
	std::regex(R"(pairs\[   32\]   ([1-9][0-9]*|more than 1000000))"),
	std::regex(R"(order\[   32\]   (lifo|fifo|ascending|descending|given|none|mixed)   back\[[0-9]+\]   )"
		   R"(fresh\[[0-9]+\]   lifo\[[0-9]+\] fifo\[[0-9]+\] ascending\[[0-9]+\] descending\[[0-9]+\] given\[[0-9]+\])"),
	std::regex(R"(merge\[   64\]   (merged|apart|distant)   gap\[-?[0-9]+\])"),
	std::regex(R"(merge\[ 4000\]   (merged|apart|distant)   gap\[-?[0-9]+\])"),
	std::regex(R"(threads   ((line|page|apart)   gap\[-?[0-9]+\]|none))"),
};

TEST_F(probe_run, heap_reuse_gives_a_line_per_measure)
{
	const target& t = probe_under_test();
	auto r = run({.probe = reuse_program()});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	auto lines = lines_of(r.out, t.eol);
	ASSERT_EQ(lines.size(), reuse_forms.size()) << r.out;
	for (std::size_t i = 0; i < lines.size(); ++i)
		EXPECT_TRUE(std::regex_match(lines[i], reuse_forms[i])) << lines[i];
	// A board runs one program on one processor.
	if (t.baremetal) {
		EXPECT_EQ(lines.back(), "threads   none");
	}
}

// glibc's heap on 64-bit Linux: its thread cache gives a freed block back
// at once, a 64-byte block's 80-byte chunk stays apart in it, and 4000
// bytes, past it, merge; a thread takes an arena of its own.
TEST_F(probe_run, heap_reuse_shows_glibcs_reuse)
{
	PRELOADS_A_HEAP("its heap is glibc's");
	if (sizeof(void*) != 8)
		GTEST_SKIP() << "the figures are 64-bit glibc's";
	auto r = run({.probe = reuse_program()});
	ASSERT_EQ(r.status, 0) << r.err;
	auto lines = lines_of(r.out, "\n");
	ASSERT_EQ(lines.size(), 10u);
	EXPECT_EQ(lines[0], "again[    1]   yes");
	EXPECT_EQ(lines[4], "again[ 5000]   yes");
	EXPECT_EQ(lines[5], "pairs[   32]   1");
	EXPECT_EQ(lines[7], "merge[   64]   apart   gap[80]");
	EXPECT_EQ(lines[8], "merge[ 4000]   merged   gap[4016]");
	EXPECT_TRUE(lines[9].starts_with("threads   apart   gap[")) << lines[9];
}

// glibc gives a freed block back to the next request at once, from its
// thread cache, on every processor: a build whose compiler took a fresh
// block's address for one that cannot be a freed block's would say that it
// never does.
TEST_F(probe_run, heap_reuse_sees_glibc_give_a_block_back_at_once_on_every_build)
{
	const auto& t = probe_under_test();
	if (t.sanitized || !t.linked_heap.empty() || !(t.native || t.libc == "glibc"))
		GTEST_SKIP() << "the heap is glibc's on the Linux glibc builds alone, but those of a heap of their own";
	auto r = run({.probe = reuse_program()});
	ASSERT_EQ(r.status, 0) << r.err;
	auto lines = lines_of(r.out, t.eol);
	ASSERT_EQ(lines.size(), 10u);
	EXPECT_EQ(lines[1], "again[   24]   yes");
	EXPECT_EQ(lines[5], "pairs[   32]   1");
}

// The heap of the tests' own fails one-byte blocks from the nth on: the
// first is the first measure's, the fourth the thread's.
TEST_F(probe_run, heap_reuse_names_the_block_that_failed)
{
	PRELOADS_A_HEAP("a failing heap is preloaded");
	for (auto [from, lines] : {std::pair{"1", 0u}, std::pair{"4", 9u}}) {
		auto r = run({.env = {"LD_PRELOAD=" HEAPCOUNT, std::string("HEAPCOUNT_FAIL_FROM=") + from},
			      .probe = reuse_program()});
		EXPECT_EQ(r.status, 1) << from;
		EXPECT_EQ(lines_of(r.out, "\n").size(), lines) << from << r.out;
		EXPECT_EQ(r.err, "heap_reuse: no block of 1 byte could be had\n") << from;
	}
}

TEST_F(probe_run, heap_reuse_fails_when_its_output_is_lost)
{
	auto r = run({.out = output::full, .probe = reuse_program()});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(r.err.starts_with("heap_reuse: write error: ")) << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}
