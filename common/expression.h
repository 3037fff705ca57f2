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

// Makes parse_expression(text) need no system call, for a program that
// parses only once it may no longer make any: glibc's sscanf gathers each
// number in a scratch buffer of 1 KiB on the stack and moves it to the
// heap, doubling it, for a number longer than that. For a text that long,
// this grows the heap now by what the longest number in it can need, and
// tells the allocator to keep it: no mapping of its own for a large block
// and no trimming when one is freed, whatever MALLOC_TOP_PAD_ or
// GLIBC_TUNABLES say. A shorter text costs nothing.
void reserve_parse_memory(const char *text);

// Writes the sum or difference in "%f" form, or `message` when the text
// holds no known operator. No line feed follows either.
void evaluate_expression(const char *text, const char *message, response &out);

#endif
