#ifndef TESTS_FCGI_CONNECTION_DRIVER_H
#define TESTS_FCGI_CONNECTION_DRIVER_H

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/protocol_state.h"
#include "fcgi_client.h"

// Drives an protocol_state the way the event loop does: feeds it what the
// peer sent, in pieces of `piece` bytes (0: all at once), sends its output
// whenever it has some, and feeds again what it left. Returns every byte it
// queued. A connection that takes nothing while its output is empty and it
// is not closing has stalled, and fails the test.
std::string drive(protocol_state &connection, std::string_view input, std::size_t piece = 0);

// One request through a fresh in-process connection: the transport the
// differential table uses when no responder process is involved.
fcgi_client::reply through_connection(const fcgi_client::request &to_send);

#endif
