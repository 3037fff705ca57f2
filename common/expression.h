#ifndef CGI_EXPRESSION_H
#define CGI_EXPRESSION_H

#include "response.h"

// A number, the character that follows it and a second number. A field the
// text does not supply keeps its starting value.
struct parsed_expression {
	float left = 0.0F;
	char op = '\0';
	float right = 0.0F;
};

parsed_expression parse_expression(const char *text);

// Writes the sum or difference in "%f" form, or `message` when the text
// holds no known operator. No line feed follows either.
void evaluate_expression(const char *text, const char *message, response &out);

#endif
