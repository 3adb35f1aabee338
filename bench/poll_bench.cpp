// Our poll against the same poll written with stdio, and our whole poll loop
// against the floor of bare open calls and one-byte allocations. Runs in a
// fresh directory and ends with the ratio of each pair.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "probe.h"
#include "reference.h"
#include "system.h"

namespace fs = std::filesystem;

namespace {

void poll_ours(std::int32_t& misses, std::int32_t& used)
{
	real_system sys;
	poll(sys, misses, used);
}

void place_usedtxt(bool present)
{
	if (present)
		std::ofstream("usedtxt") << "42\n";
	else
		fs::remove("usedtxt");
}

template <void (*Poll)(std::int32_t&, std::int32_t&)>
void one_poll(benchmark::State& state, bool present)
{
	place_usedtxt(present);
	std::int32_t misses = 0, used = 0;
	for (auto _ : state)
		Poll(misses, used);
	benchmark::DoNotOptimize(used);
	if (present && used != 42)
		state.SkipWithError("the poll did not read usedtxt");
	place_usedtxt(false);
}

// Both loops hand their blocks to a list, freed between iterations outside
// the timing, so that the heap starts each iteration as it started the last.
struct listing_system : real_system {
	std::vector<void*>* blocks;
	void* alloc(std::size_t size)
	{
		void* b = real_system::alloc(size);
		blocks->push_back(b);
		return b;
	}
};

template <class Loop>
void whole_loop(benchmark::State& state, Loop loop)
{
	std::vector<void*> blocks;
	blocks.reserve(blocks_without_usedtxt);
	for (auto _ : state) {
		loop(blocks);
		state.PauseTiming();
		for (void* b : blocks)
			std::free(b);
		blocks.clear();
		state.ResumeTiming();
	}
}

void loop_ours(std::vector<void*>& blocks)
{
	static std::FILE* null = std::fopen("/dev/null", "w");
	listing_system sys;
	sys.blocks = &blocks;
	std::int32_t misses = 0;
	run(sys, misses, null);
}

void loop_floor(std::vector<void*>& blocks)
{
	std::int32_t misses = 0, used = 0;
	reference_loop(poll_floor, misses, used, [&](void* b) { blocks.push_back(b); });
	for (int i = 0; i < 8; ++i)
		blocks.push_back(std::malloc(1));
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run>& runs) override
	{
		// One figure a benchmark: its run, or with repetitions their median.
		for (const auto& r : runs)
			if (!r.error_occurred && (r.aggregate_name.empty() || r.aggregate_name == "median"))
				time[r.run_name.str()] = r.GetAdjustedRealTime();
		ConsoleReporter::ReportRuns(runs);
	}

	void ratio(const char* what, const std::string& over, const std::string& under) const
	{
		auto a = time.find(over), b = time.find(under);
		if (a != time.end() && b != time.end())
			std::printf("%-40s %6.2f\n", what, a->second / b->second);
	}

private:
	std::map<std::string, double> time;
};

}

int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	std::string dir = (fs::temp_directory_path() / "heap_probe_bench.XXXXXX").string();
	if (!mkdtemp(dir.data()))
		return 1;
	fs::current_path(dir);

	benchmark::RegisterBenchmark("poll_miss/ours", one_poll<poll_ours>, false);
	benchmark::RegisterBenchmark("poll_miss/stdio", one_poll<poll_stdio>, false);
	benchmark::RegisterBenchmark("poll_hit/ours", one_poll<poll_ours>, true);
	benchmark::RegisterBenchmark("poll_hit/stdio", one_poll<poll_stdio>, true);
	benchmark::RegisterBenchmark("run_loop/ours", whole_loop<decltype(&loop_ours)>, loop_ours)
		->Unit(benchmark::kMillisecond);
	benchmark::RegisterBenchmark("run_loop/floor", whole_loop<decltype(&loop_floor)>, loop_floor)
		->Unit(benchmark::kMillisecond);

	ratio_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	std::printf("\n");
	reporter.ratio("poll that misses, stdio / ours", "poll_miss/stdio", "poll_miss/ours");
	reporter.ratio("poll that finds the file, stdio / ours", "poll_hit/stdio", "poll_hit/ours");
	reporter.ratio("whole poll loop, ours / floor", "run_loop/ours", "run_loop/floor");
	benchmark::Shutdown();
	fs::current_path(fs::temp_directory_path());
	fs::remove_all(dir);
	return 0;
}
