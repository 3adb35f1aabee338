// heap_replay's run: a trace's heap calls made again, in order, and the
// memory the process holds for them. Like the probe's run it reaches the
// system only through the System it is given:
//   open(name) -> file_ref    read(file, buf, size) -> long    close(file)
//   alloc(size), zeroed(size), aligned(align, size) -> void*
//   resize(block, size) -> void*    release(block)
//   table(bytes) -> void*, memory outside the heap, or nullptr
//   held() -> memory_count, resident now    peak() -> memory_count, since
//   restart_peak() -> bool
// The trace is read through a fixed buffer and the blocks are kept in the
// table, sized from the trace's header: neither takes room from the heap
// being measured, and the table's pages are written before the first count.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform.h"

inline constexpr std::size_t trace_header = 64;
inline constexpr unsigned char trace_version = 1;
// Resident memory is counted after every this many calls: the kernel's
// peak misses a small one, and a count misses one inside a call.
inline constexpr std::uint64_t sample_every = 256;
// A byte is written this far apart in every block, the least page size of
// any system: each page a program would write is made resident.
inline constexpr std::size_t page_step = 4096;
inline constexpr std::size_t read_size = 64 * 1024;

// The kinds of record, in the order their counts are printed.
inline constexpr char kinds[] = "mcarf";
inline constexpr int kind_count = 5;
inline const char* const kind_names[kind_count] = {"malloc", "calloc", "aligned", "realloc", "free"};

struct replay_block {
	void* at;
	std::size_t size;
	bool live;
};

struct replay_outcome {
	char problem[160];	// why the trace was refused, or empty
	bool refused;		// the heap gave no block for a call
	int refused_kind;
	std::size_t refused_size;
	std::uint64_t calls;	// made, the refused one not among them
	std::uint64_t made[kind_count];
	std::uint64_t requested, peak_requested;
	std::intptr_t start, sampled_peak, final_resident, kernel_peak;
	const char* peak_measure;
};

template <class System>
class trace_reader {
public:
	trace_reader(System& sys, file_ref file) : sys_(sys), file_(file) {}

	// The next byte, or -1 at the end; -2 where the file cannot be read.
	int next()
	{
		if (at_ == got_) {
			long n = sys_.read(file_, buffer_, sizeof buffer_);
			if (n < 0)
				return -2;
			if (n == 0)
				return -1;
			got_ = static_cast<std::size_t>(n);
			at_ = 0;
		}
		++offset_;
		return static_cast<unsigned char>(buffer_[at_++]);
	}

	std::uint64_t offset() const { return offset_; }

private:
	System& sys_;
	file_ref file_;
	// Static, as the stack of a board is small; one run a process.
	static inline char buffer_[read_size];
	std::size_t at_ = 0, got_ = 0;
	std::uint64_t offset_ = 0;
};

inline std::uint64_t fixed_field(const unsigned char* h, int at)
{
	std::uint64_t n = 0;
	for (int i = 7; i >= 0; --i)
		n = n << 8 | h[at + i];
	return n;
}

// The reason a trace is refused, into the outcome; false, for the caller
// to give back.
[[gnu::format(printf, 2, 3)]] inline bool refuse(replay_outcome& out, const char* format, ...)
{
	std::va_list args;
	va_start(args, format);
	std::vsnprintf(out.problem, sizeof out.problem, format, args);
	va_end(args);
	return false;
}

// Every page of a block written, and its last byte.
inline void touch(void* at, std::size_t size)
{
	auto p = static_cast<volatile unsigned char*>(at);
	for (std::size_t i = 0; i < size; i += page_step)
		p[i] = 1;
	if (size > 0)
		p[size - 1] = 1;
}

template <class System>
void sample(System& sys, replay_outcome& out)
{
	std::intptr_t now = sys.held().bytes - out.start;
	if (now > out.sampled_peak)
		out.sampled_peak = now;
}

// A number of the trace, seven bits a byte; false where it runs past the
// end or past what a size of this build holds.
template <class System>
bool read_number(trace_reader<System>& in, replay_outcome& out, std::uint64_t& n)
{
	n = 0;
	for (int shift = 0;; shift += 7) {
		int b = in.next();
		if (b == -2)
			return refuse(out, "cannot be read");
		if (b < 0)
			return refuse(out, "is damaged: it ends inside a record");
		if (shift > 63 || (shift == 63 && (b & 0x7e)))
			return refuse(out, "is damaged: a number at byte %" PRIu64 " is past 64 bits", in.offset());
		n |= static_cast<std::uint64_t>(b & 0x7f) << shift;
		if (!(b & 0x80))
			break;
	}
	if (n > SIZE_MAX)
		return refuse(out, "is damaged: %" PRIu64 " at byte %" PRIu64 " is past this build's sizes", n,
			      in.offset());
	return true;
}

// One record made again; false where the trace is refused or the heap
// refused the call.
template <class System>
bool replay_call(System& sys, trace_reader<System>& in, int kind, replay_block* blocks, std::uint64_t ids,
		 replay_outcome& out)
{
	char letter = kinds[kind];
	std::uint64_t id, align = 0, size = 0;
	if (!read_number(in, out, id) || (letter == 'a' && !read_number(in, out, align)) ||
	    (letter != 'f' && !read_number(in, out, size)))
		return false;
	if (id >= ids)
		return refuse(out, "has ids that do not add up: call %" PRIu64 " names id %" PRIu64 " of %" PRIu64,
			      out.calls + 1, id, ids);
	replay_block& b = blocks[id];
	bool fresh = letter == 'm' || letter == 'c' || letter == 'a';
	if (b.live == fresh)
		return refuse(out, "has ids that do not add up: call %" PRIu64 " %s id %" PRIu64 ", %s", out.calls + 1,
			      fresh ? "takes" : "gives back", id, fresh ? "which is in use" : "which is not in use");
	if (letter == 'a' && (align == 0 || (align & (align - 1)) != 0))
		return refuse(out, "is damaged: call %" PRIu64 " aligns to %" PRIu64 ", no power of two",
			      out.calls + 1, align);
	void* at = nullptr;
	switch (letter) {
	case 'm':
		at = sys.alloc(size);
		break;
	case 'c':
		at = sys.zeroed(size);
		break;
	case 'a':
		at = sys.aligned(align, size);
		break;
	case 'r':
		at = sys.resize(b.at, size);
		break;
	default:
		sys.release(b.at);
		out.requested -= b.size;
		b = {nullptr, 0, false};
		break;
	}
	// A heap may answer a request of 0 bytes with no block, and free one
	// resized to 0; only a block of some size that it withholds is refused.
	if (letter != 'f') {
		if (!at && size > 0) {
			out.refused = true;
			out.refused_kind = kind;
			out.refused_size = size;
			return false;
		}
		out.requested += size - b.size;
		b = {at, static_cast<std::size_t>(size), true};
		touch(at, size);
	}
	if (out.requested > out.peak_requested)
		out.peak_requested = out.requested;
	++out.made[kind];
	if (++out.calls % sample_every == 0)
		sample(sys, out);
	return true;
}

// The header's checks and the table; false where the trace is refused.
template <class System>
bool start_replay(System& sys, trace_reader<System>& in, replay_outcome& out, std::uint64_t& calls,
		  replay_block*& blocks, std::uint64_t& ids)
{
	unsigned char h[trace_header];
	for (std::size_t i = 0; i < trace_header; ++i) {
		int b = in.next();
		if (b == -2)
			return refuse(out, "cannot be read");
		if (b < 0)
			return refuse(out, "is no heap trace");
		h[i] = static_cast<unsigned char>(b);
	}
	static const char magic[] = "HEAPTRC";
	for (std::size_t i = 0; i + 1 < sizeof magic; ++i)
		if (h[i] != static_cast<unsigned char>(magic[i]))
			return refuse(out, "is no heap trace");
	if (h[7] != trace_version)
		return refuse(out, "is a heap trace of version %d, not %d", h[7], trace_version);
	if (h[8] != sizeof(void*))
		return refuse(out, "was recorded with %d-byte pointers, and this build's are %d", h[8],
			      static_cast<int>(sizeof(void*)));
	if (h[9] != 1)
		return refuse(out, "is unfinished: its program ended without its exit handlers");
	calls = fixed_field(h, 16);
	ids = fixed_field(h, 24);
	// Each id is taken by a call first.
	if (ids > calls)
		return refuse(out, "has ids that do not add up: %" PRIu64 " ids for %" PRIu64 " calls", ids, calls);
	if (ids > SIZE_MAX / sizeof(replay_block) || !(blocks = static_cast<replay_block*>(
							  sys.table(static_cast<std::size_t>(ids) * sizeof(replay_block)))))
		return refuse(out, "has %" PRIu64 " ids, more blocks than this build can hold", ids);
	for (std::uint64_t i = 0; i < ids; ++i)
		blocks[i] = {nullptr, 0, false};
	return true;
}

// Makes the trace's calls in order and counts the memory they hold; the
// outcome says why a trace was refused, or which call the heap refused.
template <class System>
replay_outcome replay_run(System& sys, const char* name)
{
	replay_outcome out = {};
	file_ref file = sys.open(name);
	if (file == no_file) {
		refuse(out, "cannot be opened");
		return out;
	}
	trace_reader<System> in(sys, file);
	std::uint64_t calls = 0, ids = 0;
	replay_block* blocks = nullptr;
	if (!start_replay(sys, in, out, calls, blocks, ids)) {
		sys.close(file);
		return out;
	}
	if (!sys.restart_peak()) {
		refuse(out, "cannot be measured: the peak of resident memory cannot be restarted");
		sys.close(file);
		return out;
	}
	out.start = sys.held().bytes;
	for (;;) {
		int b = in.next();
		if (b == -2) {
			refuse(out, "cannot be read");
			break;
		}
		if (b < 0) {
			if (out.calls != calls)
				refuse(out, "is damaged: it holds %" PRIu64 " calls, and its header says %" PRIu64,
				       out.calls, calls);
			break;
		}
		int kind = 0;
		while (kind < kind_count && kinds[kind] != b)
			++kind;
		if (kind == kind_count) {
			refuse(out, "is damaged: byte %" PRIu64 " begins no record", in.offset());
			break;
		}
		if (out.calls == calls) {
			refuse(out, "is damaged: it holds more calls than its header's %" PRIu64, calls);
			break;
		}
		if (!replay_call(sys, in, kind, blocks, ids, out))
			break;
	}
	sys.close(file);
	std::intptr_t now = sys.held().bytes;
	out.final_resident = now - out.start;
	sample(sys, out);
	out.kernel_peak = sys.peak().bytes - out.start;
	out.peak_measure = out.kernel_peak > out.sampled_peak ? sys.peak().measure : sys.held().measure;
	return out;
}

// The figures, in the format heap_replay(1) gives.
inline bool print_replay(std::FILE* f, const replay_outcome& out)
{
	bool ok = std::fprintf(f, "calls[%" PRIu64 "]", out.calls) >= 0;
	for (int k = 0; k < kind_count; ++k)
		ok = ok && std::fprintf(f, " %s[%" PRIu64 "]", kind_names[k], out.made[k]) >= 0;
	std::intptr_t peak = out.kernel_peak > out.sampled_peak ? out.kernel_peak : out.sampled_peak;
	ok = ok && std::fprintf(f, "\nrequested[peak %" PRIu64 " final %" PRIu64 "]\n", out.peak_requested,
				out.requested) >= 0;
	ok = ok && std::fprintf(f, "resident[peak %" PRIdPTR " final %" PRIdPTR "] by[%s]\n", peak,
				out.final_resident, out.peak_measure) >= 0;
	if (ok && out.refused)
		ok = std::fprintf(f, "refused[%s %" PRIu64 " at call %" PRIu64 "]\n", kind_names[out.refused_kind],
				  static_cast<std::uint64_t>(out.refused_size), out.calls + 1) >= 0;
	return ok;
}
