// The real system behind the runs: the platform layer and the C library's heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>

#include "platform.h"

struct real_system {
	file_ref open(const char* name) { return open_file(name); }
	long read(file_ref f, char* buf, std::size_t size) { return read_file(f, buf, size); }
	void close(file_ref f) { close_file(f); }
	void* alloc(std::size_t size) { return std::malloc(size); }
	void release(void* block) { std::free(block); }
	std::optional<std::size_t> block_size(void* block) { return ::block_size(block); }
	memory_count held() { return held_memory(); }
	thread_run in_thread(void (*work)(void*), void* arg) { return ::in_thread(work, arg); }
};
