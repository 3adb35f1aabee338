// Reads the decimal integer at the start of a file the way scanf's "%d" does:
// leading white space, an optional sign, then digits. Unlike "%d" it never
// wraps: a number outside the 32-bit range counts as no number at all.
#pragma once

#include <charconv>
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
			return digit(c);
		}
		return false;
	}

	std::optional<std::int32_t> value() const
	{
		if (at != digits || too_long)
			return std::nullopt;
		// from_chars takes a minus sign but no plus sign, so the sign is
		// put back only when it is a minus.
		char text[1 + sizeof kept];
		char* end = text;
		if (negative)
			*end++ = '-';
		for (std::size_t i = 0; i < kept_len; ++i)
			*end++ = kept[i];
		if (kept_len == 0)
			*end++ = '0';
		std::int32_t v;
		if (std::from_chars(text, end, v).ec != std::errc())
			return std::nullopt;
		return v;
	}

private:
	static bool is_space(char c)
	{
		return c == ' ' || (c >= '\t' && c <= '\r');
	}

	bool digit(char c)
	{
		if (c == '0' && kept_len == 0)
			return true;	// leading zeros add nothing
		if (kept_len == sizeof kept) {
			too_long = true;	// eleven significant digits never fit
			return false;
		}
		kept[kept_len++] = c;
		return true;
	}

	enum { space, sign, digits } at = space;
	bool negative = false;
	bool too_long = false;
	char kept[10];
	std::size_t kept_len = 0;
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
