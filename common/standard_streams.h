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

// Writes the whole response to standard output, in one write. The exit that
// follows ends the output; a server that has gone away costs the reply, not
// the exit status, once SIGPIPE is ignored (confine_to_reply does it).
void write_response(const response &reply);

// Whether the server passes a request body on standard input: CONTENT_LENGTH
// a positive number (as parse_content_length reads it), or, for a chunked
// upload it streams without a length (Apache's mod_cgi and mod_cgid),
// HTTP_TRANSFER_ENCODING set and CONTENT_LENGTH unset. An empty, zero,
// negative or unreadable length promises none (lighttpd passes "0" and
// nginx's fastcgi_params "" on every GET), and with neither variable there
// is none: standard input may then be the client's own connection, or a pipe
// the server never closes, and its end may never come.
bool body_promised(const char *content_length, const char *transfer_encoding);

// Reads and drops what is left of a promised request body on `fd`, before
// the program confines itself (it waits with poll, against a deadline read
// from the clock): CONTENT_LENGTH bytes in all, less `already_read`, or for
// a chunked upload everything to the end of input or until the input has
// been silent for 250 ms (some hosts never end it); nothing when no body is
// promised. Servers that write the whole body before they read the reply
// (Apache's mod_cgid, fcgiwrap) lose the reply when a program exits with
// bytes unread. Bounded in time (5 seconds from its start) and in bytes
// (1 GiB), so no stalled client keeps the program from replying; when it
// stops before the end of a socket's input it shuts reading down first and
// drops what was queued, so no byte stays unread at the exit.
void drain_request_body(int fd, const char *content_length, const char *transfer_encoding,
                        std::size_t already_read);

// drain_request_body on standard input, for the body CONTENT_LENGTH and
// HTTP_TRANSFER_ENCODING in the program's environment promise.
void drain_promised_body(std::size_t already_read);

#endif
