#ifndef FCGI_RESPONDER_LISTEN_H
#define FCGI_RESPONDER_LISTEN_H

#include <cstddef>

#include "options.h"
#include "process/privileges.h"

// The listening socket, non-blocking, from the first source that applies:
// --listen (a Unix socket, created with options.socket_mode and, when
// `owner` is given, handed to that account; or TCP), systemd's socket
// activation, or a listening socket on standard input. Returns -1 after
// saying on standard error why there is nothing to listen on. A second
// socket systemd passes, named "metrics", goes to `systemd_metrics` (-1
// when there is none).
int open_listening_socket(const responder_options &options, const account *owner, int &systemd_metrics);

// The metrics' listening socket: at --metrics-listen (refused on a Unix
// socket with --metrics-allow-from, or --allow-from, like the FastCGI one), or else the one systemd
// passed, or none. -1 when there is none, or after saying on standard error
// why it cannot be used.
int open_metrics_socket(const responder_options &options, const account *owner, int systemd_metrics);

// Where the listening socket `fd` listens, for the start-up line:
// "HOST:PORT", "[HOST]:PORT" or "unix:PATH", NUL-terminated in `text`.
void describe_listener(int fd, char *text, std::size_t size);

// A listening socket, non-blocking, at "unix:PATH" (created with `mode`,
// handed to `owner` when given), "HOST:PORT" or "[HOST]:PORT". Returns -1
// after saying on standard error why not.
int listen_at(const char *where, mode_t mode, const account *owner);

#endif
