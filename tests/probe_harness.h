// Runs the built probe as a user runs it: in a fresh directory, with
// "usedtxt" made, changed and removed from outside. The probe is the one
// this build made, or the build that HEAP_PROBE names, started through
// HEAP_PROBE_LAUNCHER when that is set (wine, for a Windows build; QEMU for
// a bare-metal one, with HEAP_PROBE_BAREMETAL set).
#pragma once

#include <gtest/gtest.h>

#include "printed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

struct target {
	std::string probe = HEAP_PROBE;
	std::vector<std::string> launcher;
	bool native = true;	// this build's own probe: preloading and tracing work
#ifdef HEAP_PROBE_SANITIZED
	bool sanitized = true;	// its heap is the sanitizer's, which no preload replaces
#else
	bool sanitized = false;
#endif
	bool windows = false;
	// A bare-metal build under QEMU: no arguments reach it, and semihosting
	// tells of a failed write but never why.
	bool baremetal = false;
	std::string eol = "\n";
	// The C library the probe runs on, as the registry names a Linux build's
	// ("glibc", "musl", "dietlibc", "klibc", "uclibc"); empty for this build's own
	// probe and for the builds that are not Linux's.
	std::string libc;
	// What the launcher itself writes to standard error before the probe
	// runs, and the tests take off.
	std::string launcher_note;
	// Lines after which the report's sizes repeat: 2 for a heap that pads
	// every other block.
	std::size_t len_cycle = 1;
	// A heap too small for the polls' blocks: every report block fails.
	bool heap_runs_out = false;
	// A launcher that puts /dev/null on a closed standard output before the
	// probe starts, as Node.js does: the probe never sees it closed.
	bool reopens_closed_output = false;
	// Why a file size limit reaches more than the probe's output, where it
	// does: qemu-user makes /proc/self/maps, which a sanitizer's run time
	// reads, in a file of its own that the limit cuts short.
	std::string cap_reaches_launcher;
	// Why heap_sizes cannot be read on this build, where it cannot.
	std::string sizes_unsupported;
	// The heap linked into this build's probe in the C library's place (a
	// sanitizer's, uClibc-ng's other two), or empty.
	std::string linked_heap;
};

inline const target& probe_under_test()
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
		t.baremetal = std::getenv("HEAP_PROBE_BAREMETAL") != nullptr;
		if (const char* note = std::getenv("HEAP_PROBE_LAUNCHER_NOTE"))
			t.launcher_note = std::string(note) + "\n";	// a line of the launcher's own
		if (const char* cycle = std::getenv("HEAP_PROBE_LEN_CYCLE"))
			t.len_cycle = std::strtoul(cycle, nullptr, 10);
		t.heap_runs_out = std::getenv("HEAP_PROBE_HEAP_RUNS_OUT") != nullptr;
		if (const char* libc = std::getenv("HEAP_PROBE_LIBC"))
			t.libc = libc;
		t.reopens_closed_output = std::getenv("HEAP_PROBE_REOPENS_CLOSED_OUTPUT") != nullptr;
		if (const char* why = std::getenv("HEAP_PROBE_CAP_REACHES_LAUNCHER"))
			t.cap_reaches_launcher = why;
		if (const char* why = std::getenv("HEAP_SIZES_UNSUPPORTED"))
			t.sizes_unsupported = why;
		if (const char* heap = std::getenv("HEAP_PROBE_LINKED_HEAP"))
			t.linked_heap = heap;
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

#define PRELOADS_A_HEAP(why)                                  \
	do {                                                  \
		NATIVE_ONLY(why);                             \
		if (probe_under_test().sanitized)             \
			GTEST_SKIP() << "the sanitizer's heap cannot be replaced"; \
	} while (0)

inline std::string slurp(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// capped: a file that takes the separator line and not a byte more
// (RLIMIT_FSIZE, with SIGXFSZ ignored), so that only the report's writes fail;
// standard error, which the limit would cap too, is then a pipe.
enum class output { file, full, closed, descriptor, capped };

// Set by name: launch{.env = {...}}. Every member has an initializer, so
// that the compilers take the ones left out as meant.
struct launch {
	std::vector<std::string> args = {};
	std::vector<std::string> launcher = {};	// runs the probe, as strace does
	std::vector<std::string> env = {};	// NAME=value, added to the test's own
	output out = output::file;
	int fd = -1;	// standard output, with output::descriptor
	std::string probe = {};	// a copy to run in place of the probe under test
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
inline bool fits(const std::string& field, std::size_t width)
{
	std::size_t digits = field.size() - field.find_first_not_of(' ');
	return field.size() == std::max(width, digits);
}

struct parsed_report {
	std::vector<field_line> lines;	// empty when the shape is off
	std::string failure;	// what is off, empty when nothing is
};

// The separator line, then eight report lines, each ended by eol. The tests
// keep a strict parser of their own, apart from the one in compare-heaps, so
// that the format is checked by something that shares no code with the tool.
inline parsed_report parse_report(const std::string& out, const std::string& eol)
{
	const std::regex line(
		R"(used\[( *-?[0-9]+)\]    len\[( *-?[0-9]+)\]   c\[( *-?[0-9]+)\])" + eol);
	parsed_report r;
	if (out.rfind("--------" + eol, 0) != 0) {
		r.failure = "no separator line:\n" + out;
		return r;
	}
	auto at = out.cbegin() + 8 + eol.size();
	for (std::smatch m; std::regex_search(at, out.cend(), m, line,
					      std::regex_constants::match_continuous);
	     at = m[0].second) {
		r.lines.push_back({m[1], m[2], m[3]});
		if (!fits(m[1], 5) || !fits(m[2], 5) || !fits(m[3], 8))
			r.failure = "a field out of its column: " + m[0].str();
	}
	if (r.failure.empty() && (r.lines.size() != 8 || at != out.cend()))
		r.failure = "not eight report lines:\n" + out;
	if (!r.failure.empty())
		r.lines.clear();
	return r;
}

// The probe under test's report, or a failure of the test and no lines.
inline std::vector<field_line> report(const std::string& out)
{
	auto r = parse_report(out, probe_under_test().eol);
	if (!r.failure.empty())
		ADD_FAILURE() << r.failure;
	return r.lines;
}

inline std::string trimmed(const std::string& field) { return field.substr(field.find_first_not_of(' ')); }

// The pids of this process's children that still run; a zombie has ended.
inline std::vector<pid_t> children_running()
{
	std::vector<pid_t> found;
	std::error_code failed;
	for (const auto& entry : fs::directory_iterator("/proc", failed)) {
		const std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		std::string stat = slurp(entry.path() / "stat");	// empty for one that ended meanwhile
		auto end = stat.rfind(')');
		char state = 0;
		long parent = 0;
		if (end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %c %ld", &state, &parent) == 2
		    && state != 'Z' && parent == getpid())
			found.push_back(std::stol(name));
	}
	if (failed)
		ADD_FAILURE() << "/proc: " << failed.message();
	return found;
}

// What a case ended is gone a moment later: each child still running a
// second after the case, ended and named by its pid and command line. An
// orphan it leaves is this process's child in turn, and ended the same way.
inline std::vector<std::string> end_left_running()
{
	std::vector<std::string> named;
	auto deadline = std::chrono::steady_clock::now() + 1s;
	for (auto left = children_running(); !left.empty(); left = children_running()) {
		if (std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(10ms);
			continue;
		}
		for (pid_t pid : left) {
			std::string words = slurp("/proc/" + std::to_string(pid) + "/cmdline");
			std::replace(words.begin(), words.end(), '\0', ' ');
			named.push_back(std::to_string(pid) + " (" + words.substr(0, words.find_last_not_of(' ') + 1) + ")");
			if (kill(pid, SIGKILL) != 0 || waitpid(pid, nullptr, 0) != pid)
				ADD_FAILURE() << "ending " << pid << ": " << std::strerror(errno);
		}
	}
	return named;
}

class probe_run : public testing::Test {
protected:
	// This process is the subreaper of every process a case starts, so that
	// one whose parent has ended is still found among its children; but for
	// Wine's, whose first program of a run starts the prefix's services,
	// which its server ends a while after the run.
	void SetUp() override
	{
		if (!probe_under_test().windows) {
			ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << "prctl: " << std::strerror(errno);
		}
		std::string pattern = (fs::temp_directory_path() / "heap_probe.XXXXXX").string();
		ASSERT_NE(mkdtemp(pattern.data()), nullptr);
		root = pattern;
		cwd = root / "run";
		fs::create_directory(cwd);
		usedtxt = cwd / "usedtxt";
	}

	void TearDown() override
	{
		if (!probe_under_test().windows) {
			for (const auto& left : end_left_running())
				ADD_FAILURE() << "left running: " << left;
		}
		fs::remove_all(root);
	}

	// Standard input is a pipe that nobody writes: a probe that read it
	// would wait for ever and fail on the time limit.
	pid_t start(const launch& how)
	{
		int in[2];
		if (pipe(in) != 0) {
			ADD_FAILURE() << "pipe: " << std::strerror(errno);
			return -1;
		}
		stdin_writer = in[1];
		int err_pipe[2] = {-1, -1};
		// Read once the probe has ended, without waiting for a process
		// the launcher left behind with the pipe.
		if (how.out == output::capped
		    && (pipe2(err_pipe, O_CLOEXEC) != 0 || fcntl(err_pipe[0], F_SETFL, O_NONBLOCK) != 0)) {
			ADD_FAILURE() << "pipe: " << std::strerror(errno);
			close(in[0]);
			close(in[1]);
			stdin_writer = -1;
			return -1;
		}
		err_reader = err_pipe[0];
		const target& t = probe_under_test();
		std::vector<char*> argv;
		for (const auto& a : how.launcher)
			argv.push_back(const_cast<char*>(a.c_str()));
		for (const auto& a : t.launcher)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(const_cast<char*>(how.probe.empty() ? t.probe.c_str() : how.probe.c_str()));
		for (const auto& a : how.args)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		std::string out = (root / "out").string(), err = (root / "err").string();
		pid_t pid = fork();
		if (pid < 0) {
			ADD_FAILURE() << "fork: " << std::strerror(errno);
			close(in[0]);
			close(in[1]);
			stdin_writer = -1;
			if (err_reader >= 0) {
				close(err_pipe[0]);
				close(err_pipe[1]);
				err_reader = -1;
			}
			return pid;
		}
		if (pid == 0) {
			for (const auto& e : how.env)
				putenv(const_cast<char*>(e.c_str()));
			int o = how.out == output::descriptor ? dup(how.fd)
				: how.out == output::full   ? open("/dev/full", O_WRONLY)
							    : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int e = err_pipe[1] >= 0 ? err_pipe[1] : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (chdir(cwd.c_str()) != 0 || dup2(in[0], 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
				_exit(126);
			if (how.out == output::capped) {
				rlim_t separator = 8 + t.eol.size();
				rlimit cap{separator, separator};
				if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &cap) != 0)
					_exit(126);
			}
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
		if (err_pipe[1] >= 0)
			close(err_pipe[1]);
		return pid;
	}

	outcome finish(pid_t pid)
	{
		outcome r;
		if (pid < 0)
			return r;	// start has reported it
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
		r.err = err_reader >= 0 ? drain(err_reader) : slurp(root / "err");
		err_reader = -1;
		const std::string& note = probe_under_test().launcher_note;
		if (!note.empty() && r.err.starts_with(note))
			r.err.erase(0, note.size());
		return r;
	}

	outcome run(const launch& how = {}) { return finish(start(how)); }

	// What a pipe holds once its writer has ended; closes it.
	static std::string drain(int fd)
	{
		std::string text;
		char buf[4096];
		for (long n; (n = read(fd, buf, sizeof buf)) > 0;)
			text.append(buf, n);
		close(fd);
		return text;
	}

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
	int err_reader = -1;	// standard error's pipe, with output::capped
};

