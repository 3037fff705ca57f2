#include "expression.h"

#include <cstdlib>
#include <cstring>

// The expression is read the way sscanf("%f%c%f") reads it, with glibc's
// rules for which characters a "%f" conversion takes, and strtof for the
// value. Going through sscanf would pull its whole formatted-input engine
// into every request, a page of code more to fault in at each start.

namespace {

bool is_c_locale_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

bool is_hex_digit(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char to_lower(char c)
{
	return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` starts with `word`, in any case.
bool starts_with_word(const char *text, const char *word)
{
	for (; *word != '\0'; ++text, ++word) {
		if (to_lower(*text) != *word) {
			return false;
		}
	}
	return true;
}

// Where the digits, point and exponent of a number that starts at `text`
// end, as scanf takes them: each character is taken while it can still be
// part of a number, so "1e+" is taken whole though only "1" converts.
// Null when scanf's conversion fails: a sign or "0x" with nothing after it.
const char *end_of_number(const char *text, bool signed_number)
{
	const char *at = text;
	bool hexadecimal = false;
	bool got_digit = false;
	if (*at == '0') {
		++at;
		if (to_lower(*at) == 'x') {
			hexadecimal = true;
			++at;
		} else {
			got_digit = true;
		}
	}
	const char exponent_mark = hexadecimal ? 'p' : 'e';
	bool got_point = false;
	bool got_exponent = false;
	for (;; ++at) {
		const char c = *at;
		if (c == '\0') {
			break;
		}
		if (is_digit(c) || (!got_exponent && hexadecimal && is_hex_digit(c))) {
			got_digit = true;
		} else if (got_exponent && to_lower(at[-1]) == exponent_mark && (c == '+' || c == '-')) {
			// A sign right after the exponent mark belongs to the exponent.
		} else if (got_digit && !got_exponent && to_lower(c) == exponent_mark) {
			got_exponent = true;
			got_point = true;
		} else if (!got_point && c == '.') {
			got_point = true;
		} else {
			break;
		}
	}
	const auto taken = at - text;
	if ((taken == 0 && signed_number) || (hexadecimal && taken == 2)) {
		return nullptr;
	}
	return at;
}

// One "%f" conversion from `*text`: true and the value in `value` when it
// converts, with `*text` moved past what it took; false when it does not,
// and then nothing after it is read.
bool scan_float(const char **text, float &value)
{
	const char *start = *text;
	while (is_c_locale_space(*start)) {
		++start;
	}
	if (*start == '\0') {
		return false;
	}
	const bool signed_number = *start == '+' || *start == '-';
	const char *digits = signed_number ? start + 1 : start;
	if (signed_number && *digits == '\0') {
		return false;
	}
	const char *end = nullptr;
	if (to_lower(*digits) == 'n') {
		// "nan" and nothing more: a "(...)" after it is not taken, so the
		// value is converted from a copy that ends there.
		if (!starts_with_word(digits, "nan")) {
			return false;
		}
		end = digits + 3;
		char word[5] = {};
		std::memcpy(word, start, static_cast<std::size_t>(end - start));
		value = std::strtof(word, nullptr);
		*text = end;
		return true;
	}
	if (to_lower(*digits) == 'i') {
		if (!starts_with_word(digits, "inf")) {
			return false;
		}
		end = digits + 3;
		if (to_lower(*end) == 'i') {
			if (!starts_with_word(end, "inity")) {
				return false;
			}
			end += 5;
		}
	} else {
		end = end_of_number(digits, signed_number);
		if (end == nullptr) {
			return false;
		}
	}
	// strtof takes no more than scanf took, and what it leaves of that is
	// taken all the same; nothing that converts is an error.
	char *converted_end = nullptr;
	const float converted = std::strtof(start, &converted_end);
	if (converted_end == start) {
		return false;
	}
	value = converted;
	*text = end;
	return true;
}

} // namespace

parsed_expression parse_expression(const char *text)
{
	parsed_expression expression;
	// Reading stops at the first item that does not convert, and the rest
	// keep their starting values. The operator is the very next character,
	// blank or not, and an exponent keeps its sign ("1e+2" is one number).
	if (!scan_float(&text, expression.left) || *text == '\0') {
		return expression;
	}
	expression.op = *text;
	++text;
	(void)scan_float(&text, expression.right);
	return expression;
}

void evaluate_expression(const char *text, const char *message, response &out)
{
	const parsed_expression expression = parse_expression(text);
	float result = 0.0F;
	switch (expression.op) {
	case '+':
		result = expression.left + expression.right;
		break;
	case '-':
		result = expression.left - expression.right;
		break;
	default:
		append_text(out, message);
		return;
	}
	// The sum is rounded to single precision before it is widened for
	// printing: 16777216+1 answers 16777216.000000.
	append_fixed(out, static_cast<double>(result));
}
