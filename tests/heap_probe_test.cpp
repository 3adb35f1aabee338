// The built probe, run as a user runs it: in a fresh directory, with
// "usedtxt" made, changed and removed from outside. The probe is the one
// this build made, or the build that HEAP_PROBE names, started through
// HEAP_PROBE_LAUNCHER when that is set (wine, for a Windows build).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct target {
	std::string probe = HEAP_PROBE;
	std::vector<std::string> launcher;
	bool native = true;	// this build's own probe: preloading and tracing work
	bool windows = false;
	std::string eol = "\n";
};

const target& probe_under_test()
{
	static const target t = [] {
		target t;
		if (const char* probe = std::getenv("HEAP_PROBE")) {
			t.probe = probe;
			t.native = false;
		}
		std::istringstream words(std::getenv("HEAP_PROBE_LAUNCHER") ? std::getenv("HEAP_PROBE_LAUNCHER") : "");
		for (std::string w; words >> w;)
			t.launcher.push_back(w);
		t.windows = t.probe.ends_with(".exe");
		if (t.windows)
			t.eol = "\r\n";	// the C run-time's text mode
		return t;
	}();
	return t;
}

#define NATIVE_ONLY(why)                                      \
	do {                                                  \
		if (!probe_under_test().native)               \
			GTEST_SKIP() << "needs this build's own probe: " why; \
	} while (0)

std::string slurp(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

enum class output { file, full, closed };

struct launch {
	std::vector<std::string> args;
	std::vector<std::string> launcher;	// runs the probe, as strace does
	std::vector<std::string> env;	// NAME=value, added to the test's own
	output out = output::file;
};

struct outcome {
	int status = -1;	// exit status, or -1 when the probe did not exit
	std::string out;
	std::string err;
};

struct field_line {
	std::string used, len, c;
};

// Each number stands right-aligned in at least its width and widens the
// field when it is longer.
::testing::AssertionResult fits(const std::string& field, std::size_t width)
{
	std::size_t digits = field.size() - field.find_first_not_of(' ');
	if (field.size() == std::max(width, digits))
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << '"' << field << "\" is not right-aligned in " << width;
}

// The separator line, then eight report lines; empty when the shape is off.
std::vector<field_line> report(const std::string& out)
{
	const std::string& eol = probe_under_test().eol;
	static const std::regex line(
		R"(used\[( *-?[0-9]+)\]    len\[( *[0-9]+)\]   c\[( *[0-9]+)\])" + eol);
	std::vector<field_line> lines;
	if (out.rfind("--------" + eol, 0) != 0) {
		ADD_FAILURE() << "no separator line:\n" << out;
		return lines;
	}
	auto at = out.cbegin() + 8 + eol.size();
	for (std::smatch m; std::regex_search(at, out.cend(), m, line,
					      std::regex_constants::match_continuous);
	     at = m[0].second) {
		lines.push_back({m[1], m[2], m[3]});
		EXPECT_TRUE(fits(m[1], 5));
		EXPECT_TRUE(fits(m[2], 5));
		EXPECT_TRUE(fits(m[3], 8));
	}
	if (lines.size() != 8 || at != out.cend()) {
		ADD_FAILURE() << "not eight report lines:\n" << out;
		lines.clear();
	}
	return lines;
}

std::string trimmed(const std::string& field) { return field.substr(field.find_first_not_of(' ')); }

class probe_run : public testing::Test {
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "heap_probe.XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		cwd = root / "run";
		fs::create_directory(cwd);
		usedtxt = cwd / "usedtxt";
	}

	void TearDown() override { fs::remove_all(root); }

	// Standard input is a pipe that nobody writes: a probe that read it
	// would wait for ever and fail on the time limit.
	pid_t start(const launch& how)
	{
		int in[2];
		EXPECT_EQ(pipe(in), 0);
		stdin_writer = in[1];
		const target& t = probe_under_test();
		std::vector<char*> argv;
		for (const auto& a : how.launcher)
			argv.push_back(const_cast<char*>(a.c_str()));
		for (const auto& a : t.launcher)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(const_cast<char*>(t.probe.c_str()));
		for (const auto& a : how.args)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		std::string out = (root / "out").string(), err = (root / "err").string();
		pid_t pid = fork();
		if (pid == 0) {
			for (const auto& e : how.env)
				putenv(const_cast<char*>(e.c_str()));
			int o = how.out == output::full ? open("/dev/full", O_WRONLY)
						     : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (chdir(cwd.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
				_exit(126);
			if (how.out == output::closed)
				close(1);
			close(in[0]);
			close(in[1]);
			close(o);
			close(e);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		close(in[0]);
		return pid;
	}

	outcome finish(pid_t pid)
	{
		outcome r;
		auto deadline = std::chrono::steady_clock::now() + 60s;
		int status;
		while (waitpid(pid, &status, WNOHANG) == 0) {
			if (std::chrono::steady_clock::now() > deadline) {
				kill(pid, SIGKILL);
				waitpid(pid, &status, 0);
				ADD_FAILURE() << "the probe did not end";
				status = -1;
				break;
			}
			std::this_thread::sleep_for(2ms);
		}
		close(stdin_writer);
		if (status != -1 && WIFEXITED(status))
			r.status = WEXITSTATUS(status);
		r.out = slurp(root / "out");
		r.err = slurp(root / "err");
		return r;
	}

	outcome run(const launch& how = {}) { return finish(start(how)); }

	void write_usedtxt(const std::string& text) { std::ofstream(usedtxt, std::ios::binary) << text; }

	// Starts the probe with "usedtxt" in place, and removes it once polls
	// have read it that many times.
	outcome run_reading(const launch& how, int reads = 1)
	{
		int w = watch();
		pid_t pid = start(how);
		wait_for_closes(w, reads);
		fs::remove(usedtxt);
		close(w);
		return finish(pid);
	}

	// Watches the run directory from before the probe starts, so that a test
	// knows when a poll has opened "usedtxt", read it and let it go.
	int watch()
	{
		int fd = inotify_init1(IN_NONBLOCK);
		EXPECT_GE(fd, 0);
		EXPECT_GE(inotify_add_watch(fd, cwd.c_str(), IN_CLOSE_NOWRITE), 0);
		return fd;
	}

	static void wait_for_closes(int watch, int count)
	{
		auto deadline = std::chrono::steady_clock::now() + 20s;
		alignas(inotify_event) char buf[4096];
		while (count > 0 && std::chrono::steady_clock::now() < deadline) {
			pollfd p{watch, POLLIN, 0};
			if (::poll(&p, 1, 100) <= 0)
				continue;
			long n = read(watch, buf, sizeof buf);
			for (long at = 0; at < n;) {
				auto* ev = reinterpret_cast<inotify_event*>(buf + at);
				if (ev->len && std::string(ev->name) == "usedtxt")
					--count;
				at += sizeof *ev + ev->len;
			}
		}
		EXPECT_LE(count, 0) << "no poll read usedtxt";
	}

	fs::path root, cwd, usedtxt;
	int stdin_writer = -1;
};

TEST_F(probe_run, without_usedtxt_reports_used_0_whatever_the_arguments)
{
	const std::vector<std::vector<std::string>> arguments{{}, {"--help"}, {"usedtxt", "-", "42"}};
	for (const auto& args : arguments) {
		SCOPED_TRACE(testing::Message() << args.size() << " arguments");
		auto r = run({args, {}, {}});
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		auto lines = report(r.out);
		for (const auto& l : lines) {
			EXPECT_EQ(l.used, "    0");
			EXPECT_EQ(l.len, lines[0].len);
			EXPECT_NE(trimmed(l.c), "0");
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
	used_case{"text", kind::file, "abc\n", "    0"},
	used_case{"empty", kind::file, "", "    0"},
	used_case{"past_32_bits", kind::file, "2147483648\n", "    0"},
	used_case{"far_past_32_bits", kind::file, "-99999999999", "    0"},
	used_case{"fifo", kind::fifo, "42\n", "   42"},
	used_case{"fifo_without_writer", kind::fifo_without_writer, "", "    0"}),
	[](const auto& info) { return std::string(info.param.name); });

TEST_F(probe_run, directory_named_usedtxt_counts_as_a_miss)
{
	fs::create_directory(usedtxt);
	auto r = run();
	EXPECT_EQ(r.status, 0);
	for (const auto& l : report(r.out))
		EXPECT_EQ(l.used, "    0");
}

TEST_F(probe_run, lost_output_fails_with_one_line)
{
	const std::vector<std::pair<output, std::string>> cases{
		{output::full, "No space left on device"}, {output::closed, "Bad file descriptor"}};
	for (const auto& [out, reason] : cases) {
		auto r = run({{}, {}, {}, out});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "heap_probe: write error: " + reason + probe_under_test().eol);
	}
}

// The heap sees one block per poll but the last and eight for the report,
// nothing else once polling has begun, and the report shows those very blocks.
TEST_F(probe_run, makes_only_its_own_heap_calls_and_reports_them_truly)
{
	NATIVE_ONLY("the counting heap is built for this build's word size");
	auto counts = root / "heapcount";
	launch how{{}, {}, {"LD_PRELOAD=" HEAPCOUNT, "HEAPCOUNT_OUT=" + counts.string()}};
	for (bool file : {false, true}) {
		SCOPED_TRACE(file ? "usedtxt read, then removed" : "no usedtxt");
		if (file)
			write_usedtxt("42\n");
		auto r = file ? run_reading(how) : run(how);
		EXPECT_EQ(r.status, 0);
		std::istringstream in(slurp(counts));
		std::string word;
		unsigned long one_byte = 0, other_after = 0;
		in >> word >> one_byte >> word >> other_after;
		if (file)
			EXPECT_GT(one_byte, 100008u);	// each poll that read the file adds one
		else
			EXPECT_EQ(one_byte, 100008u);
		EXPECT_EQ(other_after, 0u);
		for (const auto& l : report(r.out)) {
			std::string c, len;
			in >> word >> c >> len;
			EXPECT_EQ(trimmed(l.c), c);
			EXPECT_EQ(trimmed(l.len), len);
		}
	}
}

// One system call for a poll that misses, three for one that reads the
// file; brk and mmap between them are the heap's, growing.
TEST_F(probe_run, polls_make_one_system_call_per_miss_and_three_per_read)
{
	NATIVE_ONLY("system calls differ by word size and system");
	if (std::system("strace -V > /dev/null 2>&1") != 0)
		GTEST_SKIP() << "strace is not installed";
	auto log = root / "strace";
	write_usedtxt("7\n");
	auto r = run_reading({{}, {"strace", "-qq", "-o", log.string()}, {}}, 3);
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
	EXPECT_EQ(misses, 100001);
	EXPECT_GE(reads, 3);
}

TEST_F(probe_run, asks_a_preloaded_heap_for_the_block_size)
{
	NATIVE_ONLY("jemalloc is installed for this build's word size");
	auto r = run({{}, {}, {"LD_PRELOAD=libjemalloc.so.2"}});
	if (r.err.find("cannot be preloaded") != std::string::npos)
		GTEST_SKIP() << "jemalloc is not installed";
	EXPECT_EQ(r.status, 0);
	// jemalloc's smallest size class is 8 bytes; the C library's is larger.
	for (const auto& l : report(r.out))
		EXPECT_EQ(l.len, "    8");
}

}
