#include "expression.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

namespace {

// glibc's vfscanf keeps a number it reads in a scratch buffer of this many
// bytes on the stack; only a longer number moves to the heap.
constexpr std::size_t scan_buffer_on_stack = 1024;

// What the heap must hold for a number of up to `length` characters: the
// buffer doubles from 1 KiB until the number and its NUL fit, so it ends
// under twice the length (and a page); while it is moved, the old block and
// the new one are both held, and freed blocks may lie between them, so
// twice that again, with room for each block's header.
std::size_t scan_memory_for(std::size_t length)
{
	constexpr std::size_t page = 4096;
	return 4 * (length + page);
}

} // namespace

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

void reserve_parse_memory(const char *text)
{
	const std::size_t length = std::strlen(text);
	// Half the buffer: a margin for what else the scan may keep with a number.
	if (length < scan_buffer_on_stack / 2) {
		return;
	}
	(void)mallopt(M_MMAP_MAX, 0);
	(void)mallopt(M_TRIM_THRESHOLD, INT_MAX);
	// Freed at once: the block goes back to the top of the heap, which the
	// allocator now keeps for the buffer to grow into. Volatile, so that
	// the compiler cannot drop the pair as doing nothing.
	void *volatile room = std::malloc(scan_memory_for(length));
	std::free(room);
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
	// Infinities that cancel make a NaN from no NaN: x86's carries the sign
	// bit ("-nan"), arm64's not ("nan"). Every architecture answers as
	// x86_64 always has, so hosts of both behind one balancer agree; a NaN
	// operand's own sign passes through on both.
	if (std::isnan(result) && !std::isnan(expression.left) && !std::isnan(expression.right)) {
		result = std::copysign(result, -1.0F);
	}
	// The sum is rounded to single precision before it is widened for
	// printing: 16777216+1 answers 16777216.000000.
	append_fixed(out, static_cast<double>(result));
}
