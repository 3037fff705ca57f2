#ifndef TESTS_FCGI_CONNECTION_DRIVER_H
#define TESTS_FCGI_CONNECTION_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fcgi_client.h"
#include "protocol/protocol_state.h"
#include "routing.h"

// What a test's connections share, as a worker's do: the programs' routes,
// a budget for their parameter values and the count GET_VALUES reports.
struct shared_context {
	explicit shared_context(std::size_t params_memory = SIZE_MAX, std::size_t max_connections = 1024)
	    : budget(params_memory), context{routes, budget, max_connections}
	{}
	shared_context(const shared_context &) = delete;
	shared_context &operator=(const shared_context &) = delete;
	~shared_context() = default;

	program_routes routes;
	params_budget budget;
	protocol_context context;
};

// The context of the connections a test makes with no budget of its own.
const protocol_context &default_context();

// Drives a protocol state the way the event loop does: feeds it what the
// peer sent, in pieces of `piece` bytes (0: all at once), sends its output
// whenever it has some, and feeds again what it left. Returns every byte it
// queued. A connection that takes nothing while its output is empty and it
// is not closing has stalled, and fails the test.
std::string drive(protocol_state &connection, std::string_view input, std::size_t piece = 0);

// One request through a fresh in-process connection: the transport the
// differential table uses when no responder process is involved.
fcgi_client::reply through_connection(const fcgi_client::request &to_send);

#endif
