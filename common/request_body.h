#ifndef CGI_REQUEST_BODY_H
#define CGI_REQUEST_BODY_H

#include <cstddef>
#include <cstdio>

// CONTENT_LENGTH read the way atoi reads it (leading white space, optional
// sign, digits up to the first other character, none at all gives 0), but
// saturated to the int range instead of overflowing.
int parse_content_length(const char *text);

// Reads one line of at most size - 1 bytes into buffer, like fgets: it stops
// after a line feed, which is kept, or at end of input, and NUL-terminates.
// Returns the bytes taken from `in` (a NUL byte in the body counts too), or
// -1 when the input ends before its first byte or a read fails.
long read_body_line(char *buffer, std::size_t size, std::FILE *in);

// Reads and drops what is left of the request body: CONTENT_LENGTH bytes in
// all, less `already_read`, stopping early at end of input or a read error.
// Servers that write the body before reading the reply (fcgiwrap, Apache's
// mod_cgid) lose or refuse the reply when a program exits with it unread.
void discard_request_body(const char *content_length, long already_read, std::FILE *in);

#endif
