#ifndef FCGI_RESPONDER_LISTEN_H
#define FCGI_RESPONDER_LISTEN_H

#include "options.h"
#include "sandbox.h"

// The listening socket, non-blocking, from the first source that applies:
// --listen (a Unix socket, created with options.socket_mode and, when
// `owner` is given, handed to that account; or TCP), systemd's socket
// activation, or a listening socket on standard input. Returns -1 after
// saying on standard error why there is nothing to listen on.
int open_listening_socket(const responder_options &options, const account *owner);

// A listening socket, non-blocking, at "unix:PATH" (created with `mode`,
// handed to `owner` when given), "HOST:PORT" or "[HOST]:PORT". Returns -1
// after saying on standard error why not.
int listen_at(const char *where, mode_t mode, const account *owner);

#endif
