// A regular file's text served to the reader, and what the C library's own
// "%d" makes of the same text: the reader's tests and its fuzzer hold the
// one against the other.
#pragma once

#include "reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

// Serves text the way a regular file does: full reads up to the end.
struct file_text {
	std::string text;
	std::size_t at = 0;
	int reads = 0;

	long operator()(char* buf, std::size_t size)
	{
		++reads;
		std::size_t n = std::min(size, text.size() - at);
		std::memcpy(buf, text.data() + at, n);
		at += n;
		return static_cast<long>(n);
	}
};

inline std::optional<std::int32_t> read_text(const std::string& text)
{
	file_text file{text};
	return read_int(std::ref(file));
}

// What "%d" gives where the first integer fits in 32 bits, and nothing
// where it does not; strtoll, which reads the same syntax, tells which.
inline std::optional<std::int32_t> reference(const std::string& text)
{
	const char* start = text.c_str();
	char* end;
	errno = 0;
	long long wide = std::strtoll(start, &end, 10);
	if (end == start || errno == ERANGE || wide < INT32_MIN || wide > INT32_MAX)
		return std::nullopt;
	int v;
	// Should the C library's two readers ever disagree, neither is a reference.
	if (std::sscanf(start, "%d", &v) != 1 || v != wide)
		std::abort();
	return v;
}
