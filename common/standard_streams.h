#ifndef CGI_STANDARD_STREAMS_H
#define CGI_STANDARD_STREAMS_H

#include <cstddef>

#include "request_body.h"
#include "response.h"

// How a CGI program meets its server: the request body on standard input,
// the response on standard output, both straight through the descriptors.

// Reads the first line of the body from `fd` into `line`, as fgets would
// (glibc's rule included: a read failing with EAGAIN after some bytes still
// gives the line), never more than the line's limit. Returns how many bytes
// it took from `fd`, which may run past the line's end.
std::size_t read_body_line(int fd, body_line &line);

// Writes the whole response to standard output in one write, then tells the
// server that the output has ended, so it has the reply before any of the
// body is drained. A server that has gone away costs the reply, not the exit
// status: SIGPIPE is ignored.
void send_response(const response &reply);

// Reads and drops what is left of the request body on `fd`: CONTENT_LENGTH
// bytes in all, less `already_read`, or everything to the end of input when
// CONTENT_LENGTH is unset (a chunked upload). Servers that write the whole
// body before they read the reply (Apache's mod_cgid, fcgiwrap) lose the
// reply when a program exits with the body unread. Bounded in time and in
// bytes, so no stalled client keeps the program alive.
void drain_request_body(int fd, const char *content_length, std::size_t already_read);

#endif
