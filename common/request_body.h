#ifndef CGI_REQUEST_BODY_H
#define CGI_REQUEST_BODY_H

#include <cstddef>

// CONTENT_LENGTH read the way atoi reads it (leading white space, optional
// sign, digits up to the first other character, none at all gives 0), but
// saturated to the int range instead of overflowing.
int parse_content_length(const char *text);

// The first line of a request body as the form calculator reads it, the
// way fgets would: at most `limit` bytes, ending after a line feed (which
// is kept) or where the body ends, NUL-terminated. Bytes arrive in pieces,
// from read() in a CGI program or from STDIN records in the responder.
class body_line {
      public:
	// Room for the longest line kept, 99 bytes, and its terminating NUL.
	static constexpr std::size_t capacity = 100;

	// `limit` is cut to capacity - 1.
	explicit body_line(std::size_t limit);

	// Takes the next bytes of the body and returns how many belong to the
	// line; the rest lie beyond its end.
	std::size_t take(const char *bytes, std::size_t size);
	// A read of the body failed: the line counts as unreadable.
	void mark_failed();

	// Nothing more belongs to the line: it has its line feed, or its limit.
	[[nodiscard]] bool complete() const;
	// The most bytes the line can still take.
	[[nodiscard]] std::size_t room() const;
	// At least one byte arrived and no read failed. A NUL byte counts.
	[[nodiscard]] bool readable() const;
	[[nodiscard]] const char *text() const;

      private:
	char text_[capacity] = {};
	std::size_t limit_;
	std::size_t size_ = 0;
	bool ended_by_line_feed_ = false;
	bool failed_ = false;
};

#endif
