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

// Writes the whole response to standard output in one write. When a body
// is still to be drained (`drain_follows`), it then ends the output from the
// server's side, so it has the reply before any of the body is drained:
// standard output is shut down and closed, and standard error, which the
// programs never write to, is closed too, for servers that read both through
// one pipe; otherwise the exit that follows ends both. A server that has
// gone away costs the reply, not the exit status, once SIGPIPE is ignored
// (confine_to_request does it).
void send_response(const response &reply, bool drain_follows);

// Whether the server passes a request body on standard input: it announces
// one with CONTENT_LENGTH, or, for a chunked upload it streams without a
// length (Apache's mod_cgi and mod_cgid), sets HTTP_TRANSFER_ENCODING and
// leaves CONTENT_LENGTH unset. With neither there is no body: standard input
// may then be the client's own connection, or a pipe the server never
// closes, and its end may never come.
bool body_promised(const char *content_length, const char *transfer_encoding);

// Reads and drops what is left of a promised request body on `fd`:
// CONTENT_LENGTH bytes in all, less `already_read`, or everything to the
// end of input for a chunked upload; nothing when no body is promised.
// Servers that write the whole body before they read the reply (Apache's
// mod_cgid, fcgiwrap) lose the reply when a program exits with the body
// unread. Bounded in time and in bytes, so no stalled client keeps the
// program alive.
void drain_request_body(int fd, const char *content_length, const char *transfer_encoding,
                        std::size_t already_read);

#endif
