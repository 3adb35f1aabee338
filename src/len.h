// The len field of the probe's report and of heap_sizes's lines: the heap's
// answer for a block's size, kept in a signed 32-bit integer as the program
// the probe was made for keeps it. Two values below 0 say what no size can:
// the heap has no size query, or its answer does not fit the field. Cut to
// 32 bits, an answer of 2^32 + 24 would read as a size of 24.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr std::int32_t len_no_size = -1;
inline constexpr std::int32_t len_too_wide = -2;

inline std::int32_t len_of(std::optional<std::size_t> size)
{
	if (!size)
		return len_no_size;
	if (*size > static_cast<std::size_t>(INT32_MAX))
		return len_too_wide;
	return static_cast<std::int32_t>(*size);
}
