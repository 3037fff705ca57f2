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

// Appends a float in the "%f" form, exactly as printf prints it widened to
// double (six decimals, the exact value rounded half to even, "inf" and
// "nan" with their sign), cut to what still fits.
void append_fixed(response &out, float value);

#endif
