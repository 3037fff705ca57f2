/*
 * Parses a body's length and collects its first line from pieces of varying size. The line does no
 * reading itself: a caller loops until it is complete, passing bytes to take and reporting a
 * failed read.
 */
#include "request_body.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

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
	// Testing the bound before each digit keeps the product near 21 billion at most, far inside
	// long long, however many digits follow.
	for (; is_digit(*text) && magnitude < magnitude_limit; ++text) {
		magnitude = magnitude * 10 + (*text - '0');
	}
	if (magnitude > magnitude_limit) {
		magnitude = magnitude_limit;
	}
	if (negative) {
		return static_cast<int>(-magnitude);
	}
	// 2147483648 gives INT_MAX here, while -2147483648 has already returned INT_MIN.
	return magnitude == magnitude_limit ? INT_MAX : static_cast<int>(magnitude);
}

body_line::body_line(std::size_t limit) : limit_(std::min(limit, capacity - 1))
{}

std::size_t body_line::take(const char *bytes, std::size_t size)
{
	// Once the line is complete, room is 0, so further bytes are ignored and 0 is returned.
	std::size_t count = std::min(size, room());
	const void *line_feed = std::memchr(bytes, '\n', count);
	if (line_feed != nullptr) {
		count = static_cast<std::size_t>(static_cast<const char *>(line_feed) - bytes) + 1;
		ended_by_line_feed_ = true;
	}
	std::memcpy(text_ + size_, bytes, count);
	size_ += count;
	// size_ never exceeds limit_, at most 99, so the NUL always fits.
	text_[size_] = '\0';
	return count;
}

void body_line::mark_failed()
{
	failed_ = true;
}

bool body_line::complete() const
{
	return ended_by_line_feed_ || size_ == limit_;
}

std::size_t body_line::room() const
{
	return complete() ? 0 : limit_ - size_;
}

bool body_line::readable() const
{
	return size_ > 0 && !failed_;
}

const char *body_line::text() const
{
	return text_;
}
