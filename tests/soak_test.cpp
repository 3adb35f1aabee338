// The probe under load: a driver that changes "usedtxt" without pause, and
// a "usedtxt" that stays until the probe holds all the blocks it may.
#include "probe_harness.h"
#include "probe.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <stop_token>

namespace {

// The integers the driver writes, each followed by a newline.
const std::vector<std::string> written{"7", "-42", "65536", "1234567", "2147483647", "-2147483648"};

// The oracle: a run's used value is 0 when no poll read an integer, one of
// the integers written, or what a poll can read while an in-place rewrite
// is under way. The rewrite empties the file and then writes it, so such a
// poll sees nothing (and keeps the last value) or a prefix of one integer.
std::set<std::string> possible_used_values()
{
	std::set<std::string> values{"0"};
	for (const auto& n : written)
		for (std::size_t len = 1; len <= n.size(); ++len)
			if (n.substr(0, len) != "-")
				values.insert(n.substr(0, len));
	return values;
}

struct driver_counts {
	long renames = 0, rewrites = 0, removals = 0;
};

bool put(const fs::path& path, const std::string& text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	bool whole = write(fd, text.data(), text.size()) == static_cast<long>(text.size());
	return close(fd) == 0 && whole;
}

// As fast as it can, until told to stop: a file renamed over "usedtxt", a
// rewrite in place or a removal, at random. Then "usedtxt" goes for good.
void drive(std::stop_token stop, const fs::path& usedtxt, driver_counts& n)
{
	std::mt19937 random(20261220);
	const fs::path next = usedtxt.string() + ".next";
	while (!stop.stop_requested()) {
		std::string text = written[random() % written.size()] + "\n";
		switch (random() % 3) {
		case 0:
			EXPECT_TRUE(put(next, text) && rename(next.c_str(), usedtxt.c_str()) == 0);
			++n.renames;
			break;
		case 1:
			EXPECT_TRUE(put(usedtxt, text));
			++n.rewrites;
			break;
		case 2:
			EXPECT_TRUE(unlink(usedtxt.c_str()) == 0 || errno == ENOENT);
			++n.removals;
			break;
		}
	}
	EXPECT_TRUE(unlink(usedtxt.c_str()) == 0 || errno == ENOENT);
}

TEST_F(probe_run, survives_a_driver_that_never_pauses)
{
	const auto soak = 20s;
	const auto possible = possible_used_values();
	driver_counts changes;
	long runs = 0, runs_that_read = 0;
	{
		std::jthread driver(drive, usedtxt, std::ref(changes));
		for (auto end = std::chrono::steady_clock::now() + soak;
		     std::chrono::steady_clock::now() < end && !HasFailure(); ++runs) {
			auto r = run();
			EXPECT_EQ(r.status, 0);
			EXPECT_EQ(r.err, "");
			auto lines = report(r.out);
			for (const auto& l : lines) {
				EXPECT_EQ(l.used, lines[0].used);
				EXPECT_TRUE(possible.count(trimmed(l.used))) << "used " << l.used;
			}
			if (!lines.empty() && trimmed(lines[0].used) != "0")
				++runs_that_read;
		}
	}	// the driver stops and removes "usedtxt"
	EXPECT_GT(runs_that_read, 0) << "no run read a value the driver wrote";
	std::cout << runs << " runs, " << runs_that_read << " of them with a value read; "
		  << changes.renames << " renames, " << changes.rewrites << " rewrites, "
		  << changes.removals << " removals\n";
}

struct memory_sample {
	long rss_kib = -1, peak_kib = -1;
	long cpu_ticks = -1;	// user and system time
};

memory_sample sample(pid_t pid)
{
	memory_sample s;
	std::string proc = "/proc/" + std::to_string(pid);
	std::ifstream status(proc + "/status");
	for (std::string key; status >> key;) {
		if (key == "VmRSS:")
			status >> s.rss_kib;
		else if (key == "VmHWM:")
			status >> s.peak_kib;
	}
	// The fields after the command's closing parenthesis; utime and stime
	// are the 12th and 13th of them.
	std::string stat = slurp(proc + "/stat");
	std::istringstream fields(stat.substr(stat.rfind(')') + 2));
	std::string skipped;
	for (int i = 0; i < 11; ++i)
		fields >> skipped;
	long user = 0, system = 0;
	if (fields >> user >> system)
		s.cpu_ticks = user + system;
	return s;
}

// The polls go on while "usedtxt" stays, but the blocks stop at the bound:
// the probe's memory levels off, and it ends once the file goes. Levelled
// means unchanged over two seconds of the probe's own processor time, so a
// busy machine that holds the probe back cannot pass for it.
TEST_F(probe_run, holds_a_bounded_heap_while_usedtxt_stays)
{
	NATIVE_ONLY("the probe's memory is read from its own /proc entry");
	write_usedtxt("1\n");
	pid_t pid = start({});
	const long ticks = sysconf(_SC_CLK_TCK);
	memory_sample level, now;
	auto started = std::chrono::steady_clock::now();
	auto give_up = started + 20min;
	while (std::chrono::steady_clock::now() < give_up) {
		std::this_thread::sleep_for(250ms);
		now = sample(pid);
		if (now.rss_kib < 0 || now.cpu_ticks < 0)
			break;	// the probe is gone
		if (std::abs(now.rss_kib - level.rss_kib) > 64)
			level = now;
		else if (now.cpu_ticks - level.cpu_ticks >= 2 * ticks)
			break;
	}
	auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
	fs::remove(usedtxt);
	auto r = finish(pid);
	EXPECT_EQ(r.status, 0);
	auto lines = report(r.out);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0].used, "    1");

	const long gib = 1L << 20;
	EXPECT_GE(now.cpu_ticks - level.cpu_ticks, 2 * ticks) << "memory never levelled off";
	EXPECT_LT(now.peak_kib, gib);
	// Levelled with every block held, not before.
	long held_kib = static_cast<long>(held_limit) * std::stol(lines[0].len) / 1024;
	EXPECT_GE(level.rss_kib, held_kib);
	std::cout << "levelled at " << level.rss_kib / 1024 << " MiB resident after " << took.count()
		  << " s, peak " << now.peak_kib / 1024 << " MiB; the blocks' own bytes are "
		  << held_kib / 1024 << " MiB\n";
}

}
