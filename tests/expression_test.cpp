// The expression reader against the C library's own sscanf("%f%c%f"), which
// defines what every program answers: the same numbers, bit for bit, and the
// same operator, for every text tried.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expression.h"

namespace {

parsed_expression read_with_sscanf(const std::string &text)
{
	parsed_expression expression;
	// NOLINTNEXTLINE(cert-err34-c)
	(void)std::sscanf(text.c_str(), "%f%c%f", &expression.left, &expression.op, &expression.right);
	return expression;
}

bool same_bits(float a, float b)
{
	return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Checks one text, naming it in the failure; true when it matched.
bool reads_like_sscanf(const std::string &text)
{
	const parsed_expression expected = read_with_sscanf(text);
	const parsed_expression got = parse_expression(text.c_str());
	const bool same = same_bits(got.left, expected.left) && got.op == expected.op &&
	                  same_bits(got.right, expected.right);
	EXPECT_TRUE(same) << "text \"" << text << "\": left " << got.left << " (sscanf " << expected.left
	                  << "), operator " << static_cast<int>(got.op) << " (sscanf "
	                  << static_cast<int>(expected.op) << "), right " << got.right << " (sscanf "
	                  << expected.right << ")";
	return same;
}

// Every text of up to `length` characters from `alphabet`, each checked,
// up to the tenth that fails.
void check_every_text(const std::string &alphabet, std::size_t length)
{
	// An odometer over the alphabet, one more digit each time it wraps.
	std::vector<std::size_t> digits;
	std::string text;
	int mismatches = 0;
	while (digits.size() <= length && mismatches < 10) {
		if (!reads_like_sscanf(text)) {
			++mismatches;
		}
		std::size_t at = 0;
		while (at < digits.size() && ++digits[at] == alphabet.size()) {
			digits[at] = 0;
			text[at] = alphabet[0];
			++at;
		}
		if (at == digits.size()) {
			digits.push_back(0);
			text.push_back(alphabet[0]);
		} else {
			text[at] = alphabet[digits[at]];
		}
	}
}

TEST(expression_reader, reads_the_named_forms_like_sscanf)
{
	const std::vector<std::string> texts = {
	        "3+4",
	        "10-2.5",
	        " 3 +4",
	        "3 + 4",
	        "\t\n\v\f\r3+\t4",
	        "-3e38-3e38",
	        "1e39+0",
	        "1e+2",
	        "1e+2+1",
	        "1e+-3",
	        "1e-+3",
	        "1e",
	        "1e+",
	        "1E5-1",
	        "1.e5-1",
	        ".5+.5",
	        ".+1",
	        ".e5+1",
	        "1.2.3+4",
	        "1e5.3+1",
	        "0x10+1",
	        "0X1p4+1",
	        "0x1P-2+1",
	        "0x.8p1+0",
	        "0x+1",
	        "-0x+1",
	        "0xg+1",
	        "0x1p+",
	        "0x1e+1",
	        "0x1e5p2+0",
	        "0+1",
	        "0-0",
	        "-0+0",
	        "-0-0",
	        "00x1+1",
	        "nan+1",
	        "NaN+1",
	        "-nan+1",
	        "+nan-1",
	        "nan(1)+2",
	        "nan(",
	        "na+1",
	        "n+1",
	        "inf+1",
	        "-INF-1",
	        "infinity+1",
	        "INFINITY-inf",
	        "infin+1",
	        "infinit+1",
	        "infinityy+1",
	        "infx+1",
	        "in+1",
	        "i+1",
	        "+",
	        "-",
	        "+-1",
	        "-+1",
	        "- 1+1",
	        "3+",
	        "3",
	        "",
	        "+3+4",
	        "3%2B4",
	        "3++4",
	        "3+-4",
	        "3-+4",
	        "3+ 4",
	        "3 -4",
	        "1,5+1",
	        "16777216+1",
	        "340282346638528859811704183484516925440+0",
	        "1e-45+0",
	        "1e-46+0",
	        "7.006492321624085e-46+0",
	        "0.000000000000000000000000000000000000000000001+0",
	        std::string(400, '1') + "+1",
	        "1." + std::string(300, '0') + "1+1",
	        "\xB6\xE4+1",
	        "3+4\n",
	        "3\n+4",
	};
	for (const std::string &text : texts) {
		(void)reads_like_sscanf(text);
	}
}

TEST(expression_reader, reads_every_short_text_like_sscanf)
{
	// The characters scanf's number rules turn on, and a few that end a
	// number; every text of up to five of them.
	check_every_text("09.eEpPxX+- niNaf(", 5);
}

TEST(expression_reader, reads_random_texts_like_sscanf)
{
	const std::vector<std::string> pieces = {
	        "0", "1",  "7", "9", "a",   "f",        "x",   "X", "p", "P",  "e",  "E",  ".", "+",  "-",
	        " ", "\t", "n", "i", "inf", "infinity", "nan", "(", ")", "0x", "e+", "p-", "3", "\n", "\xff"};
	// The same texts on every run, so a failure can be repeated.
	std::mt19937 random(20261217); // NOLINT(cert-msc32-c,cert-msc51-cpp)
	std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
	std::uniform_int_distribution<int> count(1, 10);
	int mismatches = 0;
	for (int i = 0; i < 200000 && mismatches < 10; ++i) {
		std::string text;
		for (int n = count(random); n > 0; --n) {
			text += pieces[piece(random)];
		}
		if (!reads_like_sscanf(text)) {
			++mismatches;
		}
	}
}

} // namespace
