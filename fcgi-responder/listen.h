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

#endif
