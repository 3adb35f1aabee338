// heap_sizes end to end, beside the probe of the build under test and
// through the same launcher.
#include "probe_harness.h"

namespace {

#define SIZES_READABLE()                                                      \
	do {                                                                  \
		if (!probe_under_test().sizes_unsupported.empty())            \
			GTEST_SKIP() << probe_under_test().sizes_unsupported; \
	} while (0)

std::string sizes_program()
{
	const target& t = probe_under_test();
	fs::path probe = t.probe;
	return (probe.parent_path() / (t.windows ? "heap_sizes.exe" : "heap_sizes")).string();
}

// Every line as heap_sizes(1) gives its form.
const std::regex request_line(R"(request\[ *([0-9]+)\]    len\[ *(-?[0-9]+)\]   )"
			      R"(slot\[ *([0-9]+(?:\.[0-9][0-9])?(?:\.\.[0-9]+(?:\.[0-9][0-9])?)?)\]   )"
			      R"((ascending|descending|scattered)(   once)?)");
const std::regex held_line(R"(held\[(-?[0-9]+\.[0-9][0-9]|unknown)\] per one-byte block, by )"
			   R"((resident pages|private bytes|heap end|module memory))");

std::vector<std::size_t> requests()
{
	std::vector<std::size_t> all;
	for (std::size_t r = 1; r <= 256; ++r)
		all.push_back(r);
	for (std::size_t p : {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536})
		all.insert(all.end(), {p - 1, p, p + 1});
	return all;
}

TEST_F(probe_run, heap_sizes_gives_a_line_per_request_and_the_growth_per_block)
{
	SIZES_READABLE();
	const target& t = probe_under_test();
	auto r = run({.probe = sizes_program()});
	if (t.heap_runs_out) {
		// The growth count's blocks alone are more than the board holds.
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "heap_sizes: no block of 1 byte could be had" + t.eol);
		return;
	}
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	auto lines = lines_of(r.out, t.eol);
	auto asked = requests();
	ASSERT_EQ(lines.size(), asked.size() + 1) << r.out;
	for (std::size_t i = 0; i < asked.size(); ++i) {
		std::smatch m;
		ASSERT_TRUE(std::regex_match(lines[i], m, request_line)) << lines[i];
		EXPECT_EQ(std::stoul(m[1]), asked[i]);
		// The heap's answer, -1 for none; uClibc-ng's standard heap answers
		// less than was asked for 17 bytes and more, and is shown so.
		EXPECT_GE(std::stol(m[2]), -1) << lines[i];
		EXPECT_GT(std::stoul(m[3]), 0u) << lines[i];
	}
	EXPECT_TRUE(std::regex_match(lines.back(), held_line)) << lines.back();
}

// glibc's classes on 64-bit Linux: a 16-byte step with an 8-byte header,
// from a smallest chunk of 32 bytes.
TEST_F(probe_run, heap_sizes_shows_glibcs_classes)
{
	PRELOADS_A_HEAP("its heap is glibc's");
	if (sizeof(void*) != 8)
		GTEST_SKIP() << "the figures are 64-bit glibc's";
	auto r = run({.probe = sizes_program()});
	ASSERT_EQ(r.status, 0) << r.err;
	auto lines = lines_of(r.out, "\n");
	ASSERT_EQ(lines.size(), 281u);
	const std::vector<std::pair<std::size_t, std::string>> expected{
		{0, "request[    1]    len[   24]   slot[   32]   ascending"},
		{23, "request[   24]    len[   24]   slot[   32]   ascending"},
		{24, "request[   25]    len[   40]   slot[   48]   ascending"},
		{255, "request[  256]    len[  264]   slot[  272]   ascending"},
		{258, "request[  513]    len[  520]   slot[  528]   ascending"},
		{279, "request[65537]    len[65544]   slot[65552]   ascending"},
	};
	for (const auto& [at, line] : expected)
		EXPECT_EQ(lines[at], line);
	std::smatch m;
	ASSERT_TRUE(std::regex_match(lines.back(), m, held_line)) << lines.back();
	// Each block's 32-byte chunk, and a little more for the pages' edges.
	double held = std::stod(m[1]);
	EXPECT_GE(held, 32.0);
	EXPECT_LT(held, 40.0);
}

// As the probe marks it, a size that the 32-bit field cannot hold.
TEST_F(probe_run, heap_sizes_marks_a_block_size_past_the_field)
{
	PRELOADS_A_HEAP("the size is the preloaded heap's");
	if (sizeof(void*) != 8)
		GTEST_SKIP() << "the sizes are a 64-bit heap's";
	for (const char* size : {"4294967320", "2147483648", "18446744073709551615"}) {
		auto r = run({.env = {"LD_PRELOAD=" WIDEHEAP, std::string("WIDEHEAP_SIZE=") + size},
			      .probe = sizes_program()});
		ASSERT_EQ(r.status, 0) << size << r.err;
		auto lines = lines_of(r.out, "\n");
		ASSERT_EQ(lines.size(), 281u) << size;
		EXPECT_EQ(lines[0], "request[    1]    len[   -2]   slot[   32]   ascending") << size;
		EXPECT_EQ(lines[279], "request[65537]    len[   -2]   slot[65552]   ascending") << size;
	}
}

TEST_F(probe_run, heap_sizes_names_the_request_whose_block_failed)
{
	PRELOADS_A_HEAP("a failing heap is preloaded");
	// The first one-byte block after the growth count's 100,000.
	auto r = run({.env = {"LD_PRELOAD=" HEAPCOUNT, "HEAPCOUNT_FAIL_FROM=100001"}, .probe = sizes_program()});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "heap_sizes: no block of 1 byte could be had\n");
}

TEST_F(probe_run, heap_sizes_fails_when_its_output_is_lost)
{
	SIZES_READABLE();
	const target& t = probe_under_test();
	if (t.heap_runs_out)
		GTEST_SKIP() << "the board fails before it writes";
	auto r = run({.out = output::full, .probe = sizes_program()});
	EXPECT_EQ(r.status, 1);
	EXPECT_TRUE(r.err.starts_with("heap_sizes: write error: ")) << r.err;
	EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}
