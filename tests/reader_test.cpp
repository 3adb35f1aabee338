/*
 * Checks read_int in three ways: a table of texts with the results wanted, sources that count
 * their reads or fail, and random texts held against the C library through reference. The table
 * and the random texts go through read_text, which serves a string as a file would. The tests
 * share no state, so they can run in any order.
 */
#include "scanf_reference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

std::string repeat(std::size_t n, char c) { return std::string(n, c); }

struct reader_case {
	const char* name;
	// A std::string, so that a text can hold a NUL byte or be built to a length that depends on
	// the chunk.
	std::string text;
	std::optional<std::int32_t> want;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of the
// object's bytes.
void PrintTo(const reader_case& c, std::ostream* os) { *os << c.name; }

class reader : public testing::TestWithParam<reader_case> {};

TEST_P(reader, reads_the_first_integer)
{
	EXPECT_EQ(read_text(GetParam().text), GetParam().want) << '"' << GetParam().text << '"';
}

const std::size_t chunk = read_chunk;

// Texts built from chunk put the edge where it matters: chunk - 2 spaces and "-12345" leave "-1"
// at the end of the first chunk and "2345" for the next. In nul_first the literal is split because
// "\042" would be one octal escape.
INSTANTIATE_TEST_SUITE_P(cases, reader, testing::Values(
	reader_case{"plain", "42", 42},
	reader_case{"line", "42\n", 42},
	reader_case{"every_kind_of_space", " \t\n\v\f\r42", 42},
	reader_case{"plus", "+7", 7},
	reader_case{"minus", "-17", -17},
	reader_case{"minus_zero", "-0", 0},
	reader_case{"leading_zeros", "007", 7},
	reader_case{"only_zeros", "000", 0},
	reader_case{"lone_minus", "-", std::nullopt},
	reader_case{"lone_plus", "+\n", std::nullopt},
	reader_case{"space_after_sign", "- 5", std::nullopt},
	reader_case{"two_signs", "+-5", std::nullopt},
	reader_case{"several_integers", "12 34\n56", 12},
	reader_case{"text_after_digits", "12abc", 12},
	reader_case{"decimal_point", "3.9", 3},
	reader_case{"hex_prefix_is_not_read", "0x1F", 0},
	reader_case{"text_first", "abc12", std::nullopt},
	reader_case{"nul_first", std::string("\0" "42", 3), std::nullopt},
	reader_case{"empty", "", std::nullopt},
	reader_case{"only_space", "  \n", std::nullopt},
	reader_case{"max", "2147483647", 2147483647},
	reader_case{"min", "-2147483648", INT32_MIN},
	reader_case{"one_past_max", "2147483648", std::nullopt},
	reader_case{"one_past_min", "-2147483649", std::nullopt},
	reader_case{"eleven_digits", "99999999999", std::nullopt},
	reader_case{"eleven_digits_negative", "-99999999999", std::nullopt},
	reader_case{"space_past_the_chunk", repeat(3 * chunk, ' ') + "42", 42},
	reader_case{"number_across_chunks", repeat(chunk - 2, ' ') + "-12345", -12345},
	reader_case{"zeros_past_the_chunk", repeat(2 * chunk, '0') + "2147483647", 2147483647},
	reader_case{"zeros_then_too_large", repeat(2 * chunk, '0') + "2147483648", std::nullopt},
	reader_case{"digits_past_the_chunk", repeat(2 * chunk, '9'), std::nullopt}),
	[](const auto& info) { return std::string(info.param.name); });

TEST(reader, reads_no_further_than_the_number)
{
	// Passed by std::ref, so that the reads are counted in this object and not in a copy.
	file_text typical{"42\n"};
	EXPECT_EQ(read_int(std::ref(typical)), 42);
	EXPECT_EQ(typical.reads, 1);

	file_text large{"42 " + repeat(1 << 20, 'x')};
	EXPECT_EQ(read_int(std::ref(large)), 42);
	EXPECT_EQ(large.reads, 1);
}

TEST(reader, keeps_what_it_has_at_a_read_error)
{
	// Exactly chunk bytes ending in a digit: the number could go on, so the reader has to ask
	// again, and that read fails.
	std::string head = repeat(chunk - 4, ' ') + "1234";
	bool first = true;
	auto fail_after_head = [&](char* buf, std::size_t size) -> long {
		if (!first)
			return -1;
		first = false;
		std::memcpy(buf, head.data(), size);
		return static_cast<long>(size);
	};
	EXPECT_EQ(read_int(fail_after_head), 1234);
	EXPECT_EQ(read_int([](char*, std::size_t) { return -1L; }), std::nullopt);
}

TEST(reader, agrees_with_scanf)
{
	const char alphabet[] = " \t\n\v\f\r+-0123456789ax.";
	std::mt19937 random(20261220);
	// Both bounds are inclusive, and sizeof counts the terminating NUL: 22 bytes, so indices 0 to
	// 20.
	std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
	std::uniform_int_distribution<int> length(0, 24);
	for (int i = 0; i < 200000; ++i) {
		std::string text;
		// Now and then a long run, so that numbers cross the chunk.
		if (i % 16 == 0)
			text = repeat(pick(random) * 8, " 0"[i % 32 == 0]);
		for (int n = length(random); n > 0; --n)
			text += alphabet[pick(random)];
		ASSERT_EQ(read_text(text), reference(text)) << '"' << text << '"';
	}
}

}
