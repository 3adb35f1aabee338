// The few operating-system services the probe needs. Each family of systems
// implements them in one source file of its own; nothing else in the program
// includes an operating-system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Wide enough for a POSIX descriptor and a Windows HANDLE alike.
using file_ref = std::intptr_t;
inline constexpr file_ref no_file = -1;

// read_file's answer for a handle that names a directory: on the platform the
// probe was made for, a directory cannot be opened as a file at all.
inline constexpr long not_a_file = -2;

// Opens a file for reading. Never waits: a FIFO without a writer opens at
// once. Returns no_file when the file cannot be opened.
file_ref open_file(const char* name);

// Reads up to size bytes into buf and never waits for more to arrive.
// Returns the count, 0 at the end, -1 on error, or not_a_file.
long read_file(file_ref file, char* buf, std::size_t size);

void close_file(file_ref file);

// The size in bytes that the heap in use reports for a live block, or none
// when that heap has no size query. Any answer is the heap's, SIZE_MAX too.
std::optional<std::size_t> block_size(void* block);

// The memory the process holds, as its platform counts it, and the name of
// that count; bytes is -1 where it cannot be read.
struct memory_count {
	std::intptr_t bytes;
	const char* measure;
};
memory_count held_memory();

// Runs work(arg) on a thread of its own and waits for it to end: done, or
// failed when no thread could be started, or none where the build has no
// threads at all (the boards, WebAssembly, and the C libraries built
// without them or whose threads do not work). Its source is a file apart, src/threads_*.cpp, linked into
// heap_reuse alone: the probe's link, and so its heap, stays as it was.
enum class thread_run { done, failed, none };
thread_run in_thread(void (*work)(void*), void* arg);

// The process's peak resident memory since restart_peak, as the platform
// counts it; bytes is -1 where it cannot be read. Only the Linux layer has
// these three so far, as heap_replay, their one user, is built there alone.
memory_count peak_memory();
// Starts peak_memory's count again from what the process holds now; false
// where the platform cannot.
bool restart_peak();
// Fresh memory of the program's own, outside the heap, or nullptr.
void* map_memory(std::size_t bytes);
