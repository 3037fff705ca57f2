// Expression evaluation over arbitrary bytes: the text is cut at its first
// NUL, as a C string from the environment or the body line would be.
//
// Checks what needs no second calculator: the answer is the error text or
// one number in "%f" form, whole; and when the text starts with two numbers
// A and B around an operator, A+B and B+A give the same bytes, and A-B is
// -(B-A) (unless nan), so an operator read wrongly, or operands swapped or
// dropped, shows.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "expression.h"
#include "fixed_form.h"

namespace {

constexpr const char *message = "error";

void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

std::string_view answer(const std::string &text, response &out)
{
	out.size = 0;
	evaluate_expression(text.c_str(), message, out);
	return {out.bytes, out.size};
}

// How many bytes of `text` one number takes as the reader reads it, and
// its value; 0 when it starts with none.
std::size_t number_at(const std::string &text, float &value)
{
	int used = 0;
	// NOLINTNEXTLINE(cert-err34-c)
	if (std::sscanf(text.c_str(), "%f%n", &value, &used) != 1) {
		return 0;
	}
	return static_cast<std::size_t>(used);
}

bool same_float(float a, float b)
{
	return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Whether "left OP right" reads as exactly those two numbers: what a
// number's text is depends on what follows it ("1e" before "+2").
bool reads_as(const std::string &text, char op, float left, float right)
{
	const parsed_expression parsed = parse_expression(text.c_str());
	return parsed.op == op && same_float(parsed.left, left) && same_float(parsed.right, right);
}

std::string negated(std::string_view body)
{
	if (body.starts_with('-')) {
		return std::string(body.substr(1));
	}
	std::string text(1, '-');
	text.append(body);
	return text;
}

void check_pair(const std::string &a, float a_value, const std::string &b, float b_value)
{
	response first;
	response second;
	const std::string sum = a + "+" + b;
	const std::string swapped_sum = b + "+" + a;
	if (reads_as(sum, '+', a_value, b_value) && reads_as(swapped_sum, '+', b_value, a_value)) {
		const std::string_view one = answer(sum, first);
		const std::string_view other = answer(swapped_sum, second);
		require(is_fixed(one));
		// The sign of a nan depends on which operand it came from.
		require(one == other ||
		        (one.find("nan") != std::string_view::npos && other.find("nan") != std::string_view::npos));
	}
	const std::string difference = a + "-" + b;
	const std::string swapped_difference = b + "-" + a;
	if (reads_as(difference, '-', a_value, b_value) &&
	    reads_as(swapped_difference, '-', b_value, a_value)) {
		const std::string_view one = answer(difference, first);
		const std::string_view other = answer(swapped_difference, second);
		require(is_fixed(one) && is_fixed(other));
		// x - x is +0 both ways round.
		require(one.find("nan") != std::string_view::npos || one == negated(other) ||
		        (one == "0.000000" && other == "0.000000"));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	const std::string c_text = text.substr(0, text.find('\0'));
	response out;
	const std::string_view body = answer(c_text, out);
	// Only a sum or a difference is answered with a number.
	const char op = parse_expression(c_text.c_str()).op;
	require(op == '+' || op == '-' ? is_fixed(body) : body == message);

	// The two numbers the text starts with, around any one character.
	float a_value = 0.0F;
	const std::size_t a_size = number_at(c_text, a_value);
	if (a_size == 0 || a_size >= c_text.size()) {
		return 0;
	}
	const std::string a = c_text.substr(0, a_size);
	const std::string rest = c_text.substr(a_size + 1);
	float b_value = 0.0F;
	const std::size_t b_size = number_at(rest, b_value);
	if (b_size == 0) {
		return 0;
	}
	check_pair(a, a_value, rest.substr(0, b_size), b_value);
	return 0;
}
