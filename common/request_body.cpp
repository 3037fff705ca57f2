#include "request_body.h"

#include <climits>

namespace {

constexpr std::size_t discard_chunk_size = 16384;
// Static rather than on the stack: a 16 KiB frame would push every call
// made below it onto fresh stack pages, a page fault each, even on the
// requests that have nothing left to discard.
char discard_chunk[discard_chunk_size];

bool is_c_locale_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

} // namespace

int parse_content_length(const char *text)
{
	while (is_c_locale_space(*text)) {
		++text;
	}
	const bool negative = *text == '-';
	if (*text == '+' || *text == '-') {
		++text;
	}
	// INT_MAX + 1 is where the magnitude stops mattering: it saturates to
	// INT_MAX, or is exactly INT_MIN when negative.
	constexpr long long magnitude_limit = static_cast<long long>(INT_MAX) + 1;
	long long magnitude = 0;
	for (; is_digit(*text) && magnitude < magnitude_limit; ++text) {
		magnitude = magnitude * 10 + (*text - '0');
	}
	if (magnitude > magnitude_limit) {
		magnitude = magnitude_limit;
	}
	if (negative) {
		return static_cast<int>(-magnitude);
	}
	return magnitude == magnitude_limit ? INT_MAX : static_cast<int>(magnitude);
}

long read_body_line(char *buffer, std::size_t size, std::FILE *in)
{
	std::size_t count = 0;
	while (count + 1 < size) {
		const int c = std::getc(in);
		if (c == EOF) {
			break;
		}
		buffer[count++] = static_cast<char>(c);
		if (c == '\n') {
			break;
		}
	}
	buffer[count] = '\0';
	if (count == 0 || std::ferror(in) != 0) {
		return -1;
	}
	return static_cast<long>(count);
}

void discard_request_body(const char *content_length, long already_read, std::FILE *in)
{
	if (content_length == nullptr) {
		return;
	}
	long remaining = parse_content_length(content_length) - already_read;
	while (remaining > 0) {
		const std::size_t wanted = remaining < static_cast<long>(discard_chunk_size)
		                                   ? static_cast<std::size_t>(remaining)
		                                   : discard_chunk_size;
		const std::size_t got = std::fread(discard_chunk, 1, wanted, in);
		if (got == 0) {
			return;
		}
		remaining -= static_cast<long>(got);
	}
}
