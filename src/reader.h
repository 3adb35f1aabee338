// Reads the decimal integer at the start of a file the way scanf's "%d" does:
// leading white space, an optional sign, then digits. Unlike "%d" it never
// wraps: a number outside the 32-bit range counts as no number at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Bytes read at a time. A typical "usedtxt" fits in one read; longer runs of
// white space or digits are read on until the number ends.
inline constexpr std::size_t read_chunk = 64;

class int_scan {
public:
	// Takes the next character; false once it can say no more.
	bool take(char c)
	{
		switch (at) {
		case space:
			if (is_space(c))
				return true;
			if (c == '+' || c == '-') {
				negative = c == '-';
				at = sign;
				return true;
			}
			[[fallthrough]];
		case sign:
		case digits:
			if (c < '0' || c > '9')
				return false;
			at = digits;
			magnitude = magnitude * 10 + (c - '0');
			// Once past the range, no further digit brings it back.
			return magnitude <= max_magnitude;
		}
		return false;
	}

	std::optional<std::int32_t> value() const
	{
		std::int64_t v = negative ? -magnitude : magnitude;
		if (at != digits || v < INT32_MIN || v > INT32_MAX)
			return std::nullopt;
		return static_cast<std::int32_t>(v);
	}

private:
	static bool is_space(char c)
	{
		return c == ' ' || (c >= '\t' && c <= '\r');
	}

	// The magnitude of INT32_MIN, the largest a 32-bit integer can have.
	static constexpr std::int64_t max_magnitude = std::int64_t{1} << 31;

	enum { space, sign, digits } at = space;
	bool negative = false;
	std::int64_t magnitude = 0;
};

// read(buf, size) returns the count read, 0 at the end or a negative value
// on error. A short read ends the scan too: for a regular file it is the
// end, and for a FIFO it is all that is there now.
template <class Read>
std::optional<std::int32_t> read_int(Read read)
{
	char buf[read_chunk];
	int_scan scan;
	for (;;) {
		long n = read(buf, sizeof buf);
		for (long i = 0; i < n; ++i)
			if (!scan.take(buf[i]))
				return scan.value();
		if (n < static_cast<long>(sizeof buf))
			return scan.value();
	}
}
