#include "expression.h"

#include <cstdio>

parsed_expression parse_expression(const char *text)
{
	parsed_expression expression;
	// The conversion count is deliberately unused: reading stops at the first
	// item that does not convert, and the rest keep their starting values.
	// %c skips no white space, so a blank after the first number is the
	// operator, and an exponent keeps its sign ("1e+2" is one number).
	// NOLINTNEXTLINE(cert-err34-c)
	(void)std::sscanf(text, "%f%c%f", &expression.left, &expression.op, &expression.right);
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
