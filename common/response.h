#ifndef CGI_RESPONSE_H
#define CGI_RESPONSE_H

#include <cstddef>

// A whole response, header block and body, built in memory so that it can
// leave in one write: the CGI programs write it to standard output, the
// FastCGI responder wraps it in STDOUT records. The longest response, the
// greeting page, takes about 200 bytes; anything past the capacity is cut.
struct response {
	static constexpr std::size_t capacity = 512;
	char bytes[capacity];
	std::size_t size = 0;
};

// Appends a NUL-terminated text, cut to what still fits.
void append_text(response &out, const char *text);

// Appends a double in the "%f" form, cut to what still fits.
void append_fixed(response &out, double value);

#endif
