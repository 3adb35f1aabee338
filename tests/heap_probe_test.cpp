// The probe end to end: what it reads, what it survives, what it costs.
#include "probe_harness.h"
#include "probe.h"

#include <algorithm>
#include <map>

namespace {

// The reports kept in tests/reports, which the tool's tests read as well,
// through the harness's own parser: each ok_ file is a report with the line
// end its name gives, and with the other one is not; no bad_ file is one.
TEST(kept_reports, are_taken_or_rejected_by_the_parser_as_named)
{
	int ok = 0, bad = 0;
	for (const auto& entry : fs::directory_iterator(HEAP_PROBE_REPORTS)) {
		std::string name = entry.path().filename().string();
		SCOPED_TRACE(name);
		bool crlf = name.find("crlf") != std::string::npos;
		std::string text = slurp(entry.path());
		auto r = parse_report(text, crlf ? "\r\n" : "\n");
		if (name.starts_with("ok_")) {
			++ok;
			EXPECT_EQ(r.failure, "");
			EXPECT_EQ(r.lines.size(), 8u);
			EXPECT_NE(parse_report(text, crlf ? "\n" : "\r\n").failure, "");
		} else if (name.starts_with("bad_")) {
			++bad;
			EXPECT_NE(r.failure, "");
			EXPECT_TRUE(r.lines.empty());
		} else {
			ADD_FAILURE() << "named neither ok_ nor bad_";
		}
	}
	EXPECT_GT(ok, 0);
	EXPECT_GT(bad, 0);
}

TEST_F(probe_run, without_usedtxt_reports_used_0_whatever_the_arguments)
{
	const std::vector<std::vector<std::string>> arguments{{}, {"--help"}, {"usedtxt", "-", "42"}};
	for (const auto& args : arguments) {
		// QEMU would take them as its own: the other cases stand alone.
		if (probe_under_test().baremetal && !args.empty())
			continue;
		SCOPED_TRACE(testing::Message() << args.size() << " arguments");
		auto r = run({.args = args});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		const target& t = probe_under_test();
		auto lines = report(r.out);
		for (std::size_t i = 0; i < lines.size(); ++i) {
			const auto& l = lines[i];
			EXPECT_EQ(l.used, "    0");
			if (t.heap_runs_out) {
				EXPECT_EQ(l.len, "    0");
				EXPECT_EQ(trimmed(l.c), "0");
			} else {
				EXPECT_EQ(l.len, lines[i % t.len_cycle].len);
				EXPECT_NE(trimmed(l.c), "0");
			}
		}
	}
}

enum class kind { file, fifo, fifo_without_writer };

struct used_case {
	const char* name;
	kind what;
	std::string text;
	std::string used;
};

void PrintTo(const used_case& c, std::ostream* os) { *os << c.name; }

class used_value : public probe_run, public testing::WithParamInterface<used_case> {};

// "usedtxt" is there when the probe starts and goes once a poll has read it.
TEST_P(used_value, comes_from_the_first_integer_read)
{
	const auto& c = GetParam();
	if (c.what != kind::file && probe_under_test().windows)
		GTEST_SKIP() << "Windows has no FIFOs";
	if (c.what != kind::file && probe_under_test().baremetal)
		GTEST_SKIP() << "QEMU's semihosting waits on a FIFO, for a writer to open it and for data to read";
	int writer = -1;
	if (c.what == kind::file) {
		write_usedtxt(c.text);
	} else {
		ASSERT_EQ(mkfifo(usedtxt.c_str(), 0644), 0);
		if (c.what == kind::fifo) {
			// Read and write, so that opening it here does not wait either.
			writer = open(usedtxt.c_str(), O_RDWR);
			ASSERT_EQ(write(writer, c.text.data(), c.text.size()), static_cast<long>(c.text.size()));
		}
	}
	// Two reads without a writer show that polls of a FIFO do not wait.
	auto r = run_reading({}, c.what == kind::fifo_without_writer ? 2 : 1);
	if (writer >= 0)
		close(writer);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	for (const auto& l : report(r.out))
		EXPECT_EQ(l.used, c.used);
}

INSTANTIATE_TEST_SUITE_P(cases, used_value, testing::Values(
	used_case{"integer", kind::file, "42\n", "   42"},
	used_case{"negative", kind::file, "-17", "  -17"},
	used_case{"wider_than_five", kind::file, "1234567", "1234567"},
	used_case{"first_of_several", kind::file, "7 8 9\n", "    7"},
	// Past the 64 bytes of the first read, and across the end of it.
	used_case{"beyond_the_first_read", kind::file, std::string(70, ' ') + "42\n", "   42"},
	used_case{"across_the_first_reads_end", kind::file, std::string(62, ' ') + "12345", "12345"},
	used_case{"text", kind::file, "abc\n", "    0"},
	used_case{"empty", kind::file, "", "    0"},
	used_case{"past_32_bits", kind::file, "2147483648\n", "    0"},
	used_case{"far_past_32_bits", kind::file, "-99999999999", "    0"},
	used_case{"fifo", kind::fifo, "42\n", "   42"},
	used_case{"fifo_without_writer", kind::fifo_without_writer, "", "    0"}),
	[](const auto& info) { return std::string(info.param.name); });

enum class unopenable { directory, symlink_loop, no_read_permission };

struct miss_case {
	const char* name;
	unopenable what;
};

void PrintTo(const miss_case& c, std::ostream* os) { *os << c.name; }

class not_a_readable_file : public probe_run, public testing::WithParamInterface<miss_case> {};

// Each stays in place for the whole run: every poll counts a miss, and the
// run ends as if there were no "usedtxt".
TEST_P(not_a_readable_file, counts_as_a_miss)
{
	launch how;
	switch (GetParam().what) {
	case unopenable::directory:
		fs::create_directory(usedtxt);
		break;
	case unopenable::symlink_loop:
		fs::create_symlink("usedtxt", usedtxt);
		break;
	case unopenable::no_read_permission:
		write_usedtxt("42\n");
		fs::permissions(usedtxt, fs::perms::none);
		if (geteuid() != 0)
			break;
		// Root reads the file anyway, so the probe runs as nobody, from a
		// copy that nobody may run, in directories that nobody may enter.
		if (!probe_under_test().launcher.empty())
			GTEST_SKIP() << "the launcher's own files belong to root";
		if (std::system("setpriv --version > /dev/null 2>&1") != 0)
			GTEST_SKIP() << "setpriv is not installed";
		how.launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
		how.probe = (root / "heap_probe").string();
		fs::copy_file(probe_under_test().probe, how.probe);
		for (const auto& dir : {root, cwd})
			fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
		break;
	}
	auto r = run(how);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	for (const auto& l : report(r.out))
		EXPECT_EQ(l.used, "    0");
}

INSTANTIATE_TEST_SUITE_P(cases, not_a_readable_file, testing::Values(
	miss_case{"directory", unopenable::directory},
	miss_case{"symlink_loop", unopenable::symlink_loop},
	miss_case{"no_read_permission", unopenable::no_read_permission}),
	[](const auto& info) { return std::string(info.param.name); });

// A driving process learns that polling has begun from the separator: it
// must arrive while the polls still run, not with the report.
TEST_F(probe_run, shows_the_separator_while_it_polls)
{
	int out[2];
	ASSERT_EQ(pipe(out), 0);
	write_usedtxt("7\n");	// the polls go on until it goes
	pid_t pid = start({.out = output::descriptor, .fd = out[1]});
	close(out[1]);
	std::string seen;
	auto deadline = std::chrono::steady_clock::now() + 30s;
	while (seen.size() < 9 && std::chrono::steady_clock::now() < deadline) {
		pollfd p{out[0], POLLIN, 0};
		char buf[64];
		if (::poll(&p, 1, 100) > 0) {
			long n = read(out[0], buf, sizeof buf);
			if (n <= 0)
				break;
			seen.append(buf, n);
		}
	}
	EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the probe ended with usedtxt still there";
	EXPECT_EQ(seen, "--------" + probe_under_test().eol);
	fs::remove(usedtxt);
	auto r = finish(pid);
	close(out[0]);
	EXPECT_EQ(r.status, 0);
}

// strerror's words for the errors of a lost report, by C library: dietlibc
// and klibc take the comments of Linux's errno headers; glibc's words are
// musl's, uClibc-ng's, wasi-libc's and Windows' C run-time's too.
const std::map<std::string, std::map<int, std::string>> strerror_words{
	{"glibc", {{ENOSPC, "No space left on device"}, {EBADF, "Bad file descriptor"},
		   {EAGAIN, "Resource temporarily unavailable"}, {EFBIG, "File too large"}}},
	{"dietlibc", {{ENOSPC, "No space left on device"}, {EBADF, "Bad file number"}, {EAGAIN, "Try again"},
		      {EFBIG, "File too large"}}},
	{"klibc", {{ENOSPC, "No space left on device"}, {EBADF, "Bad file number"}, {EAGAIN, "Try again"},
		   {EFBIG, "File too large"}}},
};

// The reason the probe under test gives for a write that failed so.
std::string reason_told(int error)
{
	// Semihosting says only that the write fell short.
	if (probe_under_test().baremetal)
		return "I/O error";
	// Wine gives the C run-time a write past the file size limit as EINVAL.
	if (probe_under_test().windows && error == EFBIG)
		return "Invalid argument";
	auto own = strerror_words.find(probe_under_test().libc);
	return (own != strerror_words.end() ? own->second : strerror_words.at("glibc")).at(error);
}

// Makes a pipe whose ends never wait, and fills it; false when it could not.
bool full_pipe(int ends[2])
{
	if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
		ADD_FAILURE() << "pipe2: " << std::strerror(errno);
		return false;
	}
	char fill[4096] = {};
	while (write(ends[1], fill, sizeof fill) > 0)
		;
	EXPECT_EQ(errno, EAGAIN);
	return true;
}

struct lost_case {
	const char* name;
	output out;
	int error;
};

TEST_F(probe_run, lost_output_fails_with_one_line)
{
	const std::vector<lost_case> cases{
		{"full device", output::full, ENOSPC},
		{"closed", output::closed, EBADF},
		// The separator gets through, so only the report's writes fail,
		// and a C library may tell of it at the last flush alone.
		{"file that takes the separator alone", output::capped, EFBIG},
		// Nobody ever reads it: a probe that waits for it never ends.
		{"full non-blocking pipe", output::descriptor, EAGAIN},
	};
	const target& t = probe_under_test();
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// Under such a launcher the probe's output is not lost but discarded.
		if (c.out == output::closed && t.reopens_closed_output)
			continue;
		if (c.out == output::descriptor && !t.launcher.empty())
			continue;	// the launcher stands between the probe and the pipe
		if (c.out == output::capped && !t.cap_reaches_launcher.empty())
			continue;	// the limit would cut the launcher's own files short
		int ends[2] = {-1, -1};
		if (c.out == output::descriptor && !full_pipe(ends))
			continue;
		auto r = run({.out = c.out, .fd = ends[1]});
		if (ends[0] >= 0) {
			close(ends[0]);
			close(ends[1]);
		}
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "heap_probe: write error: " + reason_told(c.error) + t.eol);
		if (c.out == output::capped) {
			EXPECT_EQ(r.out, "--------" + t.eol);
		}
	}
}

// The first write fails on a full non-blocking pipe; by the time the report
// is flushed the pipe has drained and errno belongs to a failed open of
// "usedtxt". The reason given must be the write's. klibc's stdio keeps the
// bytes of a failed write for the next, so there the report arrives whole.
TEST_F(probe_run, lost_output_gives_the_reason_of_the_first_failed_write)
{
	if (!probe_under_test().launcher.empty())
		GTEST_SKIP() << "the launcher stands between the probe and the pipe";
	int pipe_ends[2];
	if (!full_pipe(pipe_ends))
		return;
	// The polls read "usedtxt" only after the separator's write has failed,
	// however slowly the probe starts (a sanitizer's run time takes a while).
	write_usedtxt("1\n");
	int w = watch();
	pid_t pid = start({.out = output::descriptor, .fd = pipe_ends[1]});
	close(pipe_ends[1]);
	wait_for_closes(w, 1);
	close(w);
	char fill[4096];
	while (read(pipe_ends[0], fill, sizeof fill) > 0)
		;
	fs::remove(usedtxt);
	auto r = finish(pid);
	std::string out = drain(pipe_ends[0]);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "heap_probe: write error: " + reason_told(EAGAIN) + probe_under_test().eol);
	if (probe_under_test().libc != "klibc")
		return;
	auto lines = report(out);
	EXPECT_EQ(lines.size(), 8u);
	for (const auto& l : lines)
		EXPECT_EQ(l.used, "    1");
}

// A 32-bit address at or above 2^31 fills the signed field as a negative
// number, as on the system the probe was made for.
TEST_F(probe_run, prints_an_address_past_2_31_as_a_negative_number)
{
	const char* heap = std::getenv("HEAP_PROBE_HIGH_HEAP");
	if (!heap)
		GTEST_SKIP() << "needs the 32-bit build and a heap that maps its blocks high";
	auto r = run({.env = {std::string("LD_PRELOAD=") + heap}});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	auto lines = report(r.out);
	for (std::size_t i = 0; i < lines.size(); ++i) {
		EXPECT_EQ(lines[i].len, "   16");
		long c = std::stol(lines[i].c);
		EXPECT_LT(c, 0);
		if (i > 0) {
			EXPECT_EQ(c - std::stol(lines[i - 1].c), 16);
		}
	}
}

// What the counting heap saw, from the file it writes at exit.
struct heap_counts {
	unsigned long one_byte = 0, other_after = 0;
	std::vector<std::pair<std::string, std::string>> blocks;	// c and len
};

heap_counts read_counts(const fs::path& path)
{
	heap_counts h;
	std::istringstream in(slurp(path));
	std::string word, c, len;
	in >> word >> h.one_byte >> word >> h.other_after;
	while (in >> word >> c >> len)
		h.blocks.emplace_back(c, len);
	return h;
}

launch counted(const fs::path& counts, std::vector<std::string> env = {})
{
	env.push_back("LD_PRELOAD=" HEAPCOUNT);
	env.push_back("HEAPCOUNT_OUT=" + counts.string());
	return {.env = env};
}

// The heap sees one block per poll but the last and eight for the report,
// nothing else once polling has begun, and the report shows those very blocks.
TEST_F(probe_run, makes_only_its_own_heap_calls_and_reports_them_truly)
{
	PRELOADS_A_HEAP("the counting heap is built for this build's word size");
	auto counts = root / "heapcount";
	for (bool file : {false, true}) {
		SCOPED_TRACE(file ? "usedtxt read, then removed" : "no usedtxt");
		if (file)
			write_usedtxt("42\n");
		auto r = file ? run_reading(counted(counts)) : run(counted(counts));
		EXPECT_EQ(r.status, 0);
		auto heap = read_counts(counts);
		if (file)
			EXPECT_GT(heap.one_byte, blocks_without_usedtxt);	// each poll that read the file adds one
		else
			EXPECT_EQ(heap.one_byte, blocks_without_usedtxt);
		EXPECT_EQ(heap.other_after, 0u);
		auto lines = report(r.out);
		ASSERT_EQ(heap.blocks.size(), lines.size());
		for (std::size_t i = 0; i < lines.size(); ++i) {
			EXPECT_EQ(trimmed(lines[i].c), heap.blocks[i].first);
			EXPECT_EQ(trimmed(lines[i].len), heap.blocks[i].second);
		}
	}
}

// A bare-metal probe, where no heap can be preloaded, built with its heap
// calls counted: one one-byte block per poll but the last and eight for the
// report, and no other heap call once polling has begun.
TEST_F(probe_run, on_bare_metal_makes_only_its_own_heap_calls)
{
	const char* counted = std::getenv("HEAP_PROBE_COUNTED");
	if (!counted)
		GTEST_SKIP() << "needs a bare-metal probe built with its heap calls counted";
	for (bool file : {false, true}) {
		SCOPED_TRACE(file ? "usedtxt read, then removed" : "no usedtxt");
		if (file)
			write_usedtxt("42\n");
		auto r = file ? run_reading({.probe = counted}) : run({.probe = counted});
		EXPECT_EQ(r.status, 0);
		report(r.out);
		unsigned long one_byte = 0, other_after = 1;
		std::string word;
		std::istringstream(r.err) >> word >> word >> one_byte >> word >> other_after;
		EXPECT_TRUE(r.err.starts_with("heapcount one_byte ")) << r.err;
		if (file)
			EXPECT_GT(one_byte, blocks_without_usedtxt);
		else
			EXPECT_EQ(one_byte, blocks_without_usedtxt);
		EXPECT_EQ(other_after, 0u);
	}
}

struct fault_case {
	const char* name;
	unsigned long from;	// the first one-byte allocation to fail, from 1
	std::string count;	// how many fail; empty for all the rest
	std::vector<int> failed_lines;	// report lines, from 1, whose block fails
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class heap_fault : public probe_run, public testing::WithParamInterface<fault_case> {};

// Without "usedtxt" the polls allocate blocks 1 to 100,000 and the report
// 100,001 to 100,008. A heap that runs out stops nothing: the polls go on
// allocating, and each report block that could not be had reads 0 and 0.
TEST_P(heap_fault, is_survived_and_shown_in_the_report)
{
	PRELOADS_A_HEAP("the failing heap is built for this build's word size");
	const auto& c = GetParam();
	auto counts = root / "heapcount";
	std::vector<std::string> env{"HEAPCOUNT_FAIL_FROM=" + std::to_string(c.from)};
	if (!c.count.empty())
		env.push_back("HEAPCOUNT_FAIL_COUNT=" + c.count);
	auto r = run(counted(counts, env));
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(read_counts(counts).one_byte, blocks_without_usedtxt);
	auto lines = report(r.out);
	for (std::size_t i = 0; i < lines.size(); ++i) {
		SCOPED_TRACE(testing::Message() << "line " << i + 1);
		bool failed = std::count(c.failed_lines.begin(), c.failed_lines.end(), i + 1) > 0;
		EXPECT_EQ(lines[i].used, "    0");
		EXPECT_EQ(trimmed(lines[i].len) == "0", failed);
		EXPECT_EQ(trimmed(lines[i].c) == "0", failed);
	}
}

INSTANTIATE_TEST_SUITE_P(cases, heap_fault, testing::Values(
	fault_case{"for_a_while_in_the_polls", 50001, "1000", {}},
	fault_case{"from_the_polls_on", 50001, "", {1, 2, 3, 4, 5, 6, 7, 8}},
	fault_case{"once_in_the_report", miss_limit + 4, "1", {4}}),
	[](const auto& info) { return std::string(info.param.name); });

// One system call for a poll that misses, three for one that reads the
// file; brk and mmap between them are the heap's, growing.
TEST_F(probe_run, polls_make_one_system_call_per_miss_and_three_per_read)
{
	NATIVE_ONLY("system calls differ by word size and system");
	if (std::system("strace -V > /dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed";
	auto log = root / "strace";
	write_usedtxt("7\n");
	auto r = run_reading({.launcher = {"strace", "-qq", "-o", log.string()}}, 3);
	EXPECT_EQ(r.status, 0);
	std::ifstream in(log);
	std::vector<std::vector<std::string>> polls;	// each poll's calls, by name
	for (std::string line; std::getline(in, line);) {
		std::string name = line.substr(0, line.find('('));
		if (line.find("\"usedtxt\"") != std::string::npos)
			polls.push_back({});
		else if (polls.empty() || name == "brk" || name == "mmap" || name == "munmap")
			continue;
		polls.back().push_back(line.find(" = -1 ") != std::string::npos ? "miss" : name);
	}
	ASSERT_FALSE(polls.empty());
	polls.pop_back();	// the last poll is followed by the report's output
	long misses = 1, reads = 0;
	using calls = std::vector<std::string>;
	for (const auto& p : polls) {
		if (p == calls{"miss"})
			++misses;
		else if (p == calls{"openat", "read", "close"})
			++reads;
		else
			ADD_FAILURE() << "a poll made " << testing::PrintToString(p);
	}
	EXPECT_EQ(misses, last_miss);
	EXPECT_GE(reads, 3);
}

struct preload_case {
	const char* name;
	std::string library;	// as LD_PRELOAD names it
	std::string len;
	bool has_size_query;
};

void PrintTo(const preload_case& c, std::ostream* os) { *os << c.name; }

class preloaded_heap : public probe_run, public testing::WithParamInterface<preload_case> {};

// A heap without a size query of its own gets none asked: the C library's
// would read a header that its blocks never had. Our own such heap places
// each block just after an unreadable page, where that read faults.
TEST_P(preloaded_heap, is_asked_for_the_block_size_only_when_it_can_answer)
{
	PRELOADS_A_HEAP("the heaps are installed and built for this build's word size");
	const auto& c = GetParam();
	auto r = run({.env = {"LD_PRELOAD=" + c.library}});
	if (r.err.find("cannot be preloaded") != std::string::npos)
		GTEST_SKIP() << c.library << " is not installed";
	EXPECT_EQ(r.status, 0);
	if (c.has_size_query) {
		EXPECT_EQ(r.err, "");
	} else {
		// The loader names the library by the path it found it at.
		std::string note = c.library + " has no malloc_usable_size; len shows -1\n";
		EXPECT_TRUE(r.err.starts_with("heap_probe: /") && r.err.ends_with(note)
			    && std::count(r.err.begin(), r.err.end(), '\n') == 1) << r.err;
	}
	auto lines = report(r.out);
	for (const auto& l : lines) {
		EXPECT_EQ(l.len, c.len);
		EXPECT_NE(trimmed(l.c), "0");
	}
}

INSTANTIATE_TEST_SUITE_P(cases, preloaded_heap, testing::Values(
	// jemalloc's smallest size class is 8 bytes; the C library's is larger.
	preload_case{"jemalloc", "libjemalloc.so.2", "    8", true},
	// dmalloc has no malloc_usable_size; its dmalloc_examine gives the request.
	preload_case{"dmalloc", "libdmalloc.so.5", "    1", true},
	preload_case{"without_a_size_query", NOSIZEHEAP, "   -1", false}),
	[](const auto& info) { return std::string(info.param.name); });

// A size that the 32-bit field cannot hold is marked -2, never cut: 2^32 + 24
// cut to 32 bits reads as 24, 2^31 as a negative size, SIZE_MAX as -1.
TEST_F(probe_run, marks_a_block_size_past_the_field)
{
	PRELOADS_A_HEAP("the size is the preloaded heap's");
	if (sizeof(void*) != 8)
		GTEST_SKIP() << "the sizes are a 64-bit heap's";
	for (const char* size : {"4294967320", "2147483648", "18446744073709551615"}) {
		auto r = run({.env = {"LD_PRELOAD=" WIDEHEAP, std::string("WIDEHEAP_SIZE=") + size}});
		EXPECT_EQ(r.status, 0) << size;
		EXPECT_EQ(r.err, "") << size;
		for (const auto& l : report(r.out))
			EXPECT_EQ(l.len, "   -2") << size;
	}
}

}
