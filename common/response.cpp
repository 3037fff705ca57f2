#include "response.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Wide enough for the whole part of any float, which is under 2^128.
__extension__ using float_whole_part = unsigned __int128;

constexpr std::uint64_t million = 1000000;

// A float's exact value rounded to millionths, the way "%f" rounds it.
struct fixed_point {
	float_whole_part whole = 0;
	std::uint64_t millionths = 0;
};

// mantissa * 2^exponent, with a mantissa under 2^24, rounded half to even.
fixed_point round_to_millionths(std::uint64_t mantissa, int exponent)
{
	fixed_point value;
	if (exponent >= 0) {
		value.whole = static_cast<float_whole_part>(mantissa) << static_cast<unsigned>(exponent);
		return value;
	}
	const auto shift = static_cast<unsigned>(-exponent);
	if (shift < 24) {
		value.whole = mantissa >> shift;
	}
	// Below 2^-44, a fraction under 2^24 units times a million stays under
	// half a unit: it rounds to 0.
	constexpr unsigned widest_shift = 44;
	if (shift > widest_shift) {
		return value;
	}
	const std::uint64_t fraction = mantissa & ((std::uint64_t{1} << shift) - 1);
	const std::uint64_t scaled = fraction * million;
	value.millionths = scaled >> shift;
	const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
	const std::uint64_t half = std::uint64_t{1} << (shift - 1);
	if (rest > half || (rest == half && (value.millionths & 1U) != 0)) {
		++value.millionths;
	}
	if (value.millionths == million) {
		value.millionths = 0;
		++value.whole;
	}
	return value;
}

// Writes `value` as "%f" does after any sign; returns the end of the text.
char *write_fixed(const fixed_point &value, char *text)
{
	char digits[40];
	std::size_t count = 0;
	float_whole_part whole = value.whole;
	do {
		digits[count++] = static_cast<char>('0' + static_cast<int>(whole % 10));
		whole /= 10;
	} while (whole != 0);
	while (count > 0) {
		*text++ = digits[--count];
	}
	*text++ = '.';
	for (std::uint64_t place = million / 10; place > 0; place /= 10) {
		*text++ = static_cast<char>('0' + static_cast<int>(value.millionths / place % 10));
	}
	return text;
}

} // namespace

void append_text(response &out, const char *text)
{
	const std::size_t room = response::capacity - out.size;
	const std::size_t length = std::min(std::strlen(text), room);
	std::memcpy(out.bytes + out.size, text, length);
	out.size += length;
}

void append_fixed(response &out, float value)
{
	// Written out here rather than by snprintf, whose floating-point
	// machinery is one more stretch of code to fault in at every start. A
	// float is an integer of at most 24 bits times a power of two, so its
	// exact value, and the six decimals "%f" rounds it to, take no more than
	// 128-bit integers.
	const auto bits = std::bit_cast<std::uint32_t>(value);
	const std::uint32_t biased_exponent = (bits >> 23U) & 0xFFU;
	const std::uint32_t fraction_bits = bits & 0x7FFFFFU;
	// The longest, the largest float, takes 1 + 39 + 1 + 6 characters.
	char text[64];
	char *end = text;
	if ((bits >> 31U) != 0) {
		*end++ = '-';
	}
	if (biased_exponent == 0xFFU) {
		std::memcpy(end, fraction_bits == 0 ? "inf" : "nan", 4);
		append_text(out, text);
		return;
	}
	const std::uint64_t mantissa =
	        biased_exponent == 0 ? fraction_bits : (fraction_bits | (std::uint32_t{1} << 23U));
	const int exponent = biased_exponent == 0 ? -149 : static_cast<int>(biased_exponent) - 150;
	end = write_fixed(round_to_millionths(mantissa, exponent), end);
	*end = '\0';
	append_text(out, text);
}
