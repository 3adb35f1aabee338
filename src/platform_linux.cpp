// Linux, with glibc, musl, dietlibc, klibc or uClibc-ng. Plain system calls
// rather than stdio streams: a stream allocates on the heap that the probe is
// measuring.
#include "platform.h"
#include "descriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
// dietlibc, klibc and uClibc-ng are built static here, with no loader that
// a preloaded heap could come through.
#if defined __dietlibc__ || defined __KLIBC__ || defined __UCLIBC__
#define HEAP_PROBE_NO_LOADER 1
#else
#include <dlfcn.h>
#endif
#if !defined __dietlibc__ && !defined __KLIBC__
#include <malloc.h>
#endif

file_ref open_file(const char* name)
{
	// O_NONBLOCK keeps a FIFO from waiting for a writer; O_NOCTTY keeps a
	// terminal behind a link from becoming ours.
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	return fd < 0 ? no_file : fd;
}

long read_file(file_ref file, char* buf, std::size_t size)
{
	return read_descriptor(file, buf, size);
}

#ifdef __KLIBC__
// klibc's stdio makes a write that failed with EAGAIN again at once, for as
// long as it fails: on a full non-blocking pipe that nobody drains the probe
// would spin at full speed for ever. Its writes come here instead (the link's
// --wrap=write), and such a write answers that nothing was written, on which
// klibc gives the flush up as failed, with errno still EAGAIN, as the other C
// libraries do. The bytes stay in the stream's buffer, so a later flush into
// a pipe that has drained delivers the whole report.
extern "C" ssize_t __real_write(int fd, const void* buf, size_t count);

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count)
{
	ssize_t n = __real_write(fd, buf, count);
	return n < 0 && errno == EAGAIN ? 0 : n;
}
#endif

#ifdef HEAP_PROBE_NO_LOADER

// The heap linked in is the one asked. dietlibc's and klibc's keep no size
// they could report, nor do uClibc-ng's two other than its standard one,
// whose header alone declares the query.
std::optional<std::size_t> block_size([[maybe_unused]] void* block)
{
#ifdef __MALLOC_STANDARD__
	return malloc_usable_size(block);
#else
	return std::nullopt;
#endif
}

#else

namespace {

// Straight to the descriptor in one call: a stream could allocate on the
// heap between two report blocks. A lost note changes nothing in the report,
// so its failure is not the run's.
void note_no_size(const char* heap)
{
	static const char head[] = "heap_probe: ";
	static const char tail[] = " has no malloc_usable_size; len shows -1\n";
	iovec line[] = {
		{const_cast<char*>(head), sizeof head - 1},
		{const_cast<char*>(heap), std::strlen(heap)},
		{const_cast<char*>(tail), sizeof tail - 1},
	};
	// g++ holds a (void) cast against the fortified writev's unused result.
	if (writev(2, line, 3) < 0)
		return;
}

// A heap loaded with LD_PRELOAD that replaces malloc but not
// malloc_usable_size leaves the C library's query, which reads a header that
// the heap's blocks never had: a wrong size, or a fault. The two must come
// from one object. Returns the heap's object where they do not; a static
// build has no loader to ask, and there the query linked in is the heap's own.
const char* heap_without_sizes()
{
	void* alloc = dlsym(RTLD_DEFAULT, "malloc");
	void* query = dlsym(RTLD_DEFAULT, "malloc_usable_size");
	Dl_info heap, asked;
	if (!alloc || !query || !dladdr(alloc, &heap) || !dladdr(query, &asked))
		return nullptr;
	return heap.dli_fbase == asked.dli_fbase ? nullptr : heap.dli_fname;
}

// dmalloc keeps no malloc_usable_size, but its dmalloc_examine tells a live
// block's user size, the bytes it was given, as its manual documents the
// call: the block, then where to put the user size, the total size, the
// file and line that took it, the caller, its mark and its count of
// sightings. It answers 1 where it found the block.
using examine_call = int (*)(const void* block, std::size_t* user_size, std::size_t* total_size, char** file,
			     unsigned int* line, void** caller, unsigned long* mark, unsigned long* seen);

// The heap's own dmalloc_examine, where the heap without a size query has
// one.
examine_call examine_of(const char* heap)
{
	void* call = heap ? dlsym(RTLD_DEFAULT, "dmalloc_examine") : nullptr;
	Dl_info owner;
	if (!call || !dladdr(call, &owner) || std::strcmp(owner.dli_fname, heap) != 0)
		return nullptr;
	return reinterpret_cast<examine_call>(call);
}

std::optional<std::size_t> examined(examine_call examine, void* block)
{
	std::size_t user = 0, total = 0;
	char* file = nullptr;
	unsigned int line = 0;
	void* caller = nullptr;
	unsigned long mark = 0, seen = 0;
	if (examine(block, &user, &total, &file, &line, &caller, &mark, &seen) != 1)
		return std::nullopt;
	return user;
}

// Asked before main: a failed lookup in a static C library records its
// message on the heap, which must not happen among the probe's blocks.
const char* const foreign_heap = heap_without_sizes();
const examine_call examine = examine_of(foreign_heap);
bool noted = false;

}

std::optional<std::size_t> block_size(void* block)
{
	// Resolved at run time, so a heap loaded with LD_PRELOAD answers for
	// its own blocks.
	if (!foreign_heap)
		return malloc_usable_size(block);
	if (examine)
		return examined(examine, block);
	if (!noted) {
		note_no_size(foreign_heap);
		noted = true;
	}
	return std::nullopt;
}

#endif

namespace {

// A file of /proc, whole and NUL-ended in text, read with plain calls, as
// the polls read, so that reading it takes nothing from the heap it
// counts; false where it cannot be read.
bool read_proc(const char* path, char* text, std::size_t size)
{
	int fd = open(path, O_RDONLY | O_NOCTTY);
	if (fd < 0)
		return false;
	std::size_t got = 0;
	ssize_t n = 0;
	while (got < size - 1 && (n = read(fd, text + got, size - 1 - got)) > 0)
		got += static_cast<std::size_t>(n);
	(void)close(fd);
	text[got] = '\0';
	return n >= 0 && got > 0;
}

// The decimal number at p, past blanks; false where there is none.
bool number_at(const char* p, std::intptr_t& value)
{
	while (*p == ' ' || *p == '\t')
		++p;
	bool digits = false;
	for (value = 0; *p >= '0' && *p <= '9'; ++p, digits = true)
		value = value * 10 + (*p - '0');
	return digits;
}

}

// Resident pages, from the kernel's own count: the second field of
// /proc/self/statm.
memory_count held_memory()
{
	memory_count count = {-1, "resident pages"};
	char text[128];
	std::intptr_t pages;
	const char* field = read_proc("/proc/self/statm", text, sizeof text) ? std::strchr(text, ' ') : nullptr;
	// Asked after the count is read: the first call of a process faults in
	// pages of the C library's own, which the count would take for the
	// heap's.
	long page = sysconf(_SC_PAGESIZE);
	if (field && number_at(field + 1, pages) && page > 0)
		count.bytes = pages * page;
	return count;
}

// The kernel's peak of resident memory, VmHWM in /proc/self/status, in KiB
// there.
memory_count peak_memory()
{
	memory_count count = {-1, "VmHWM"};
	char text[4096];
	std::intptr_t kib;
	const char* field = read_proc("/proc/self/status", text, sizeof text) ? std::strstr(text, "VmHWM:") : nullptr;
	if (field && number_at(field + 6, kib))
		count.bytes = kib * 1024;
	return count;
}

// Writing 5 to clear_refs sets VmHWM to the resident memory of now.
bool restart_peak()
{
	int fd = open("/proc/self/clear_refs", O_WRONLY | O_NOCTTY);
	if (fd < 0)
		return false;
	bool ok = write(fd, "5", 1) == 1;
	return close(fd) == 0 && ok;
}

void* map_memory(std::size_t bytes)
{
	void* p = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return p == MAP_FAILED ? nullptr : p;
}
