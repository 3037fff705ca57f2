#ifndef FCGI_RESPONDER_PROCESS_WORKER_H
#define FCGI_RESPONDER_PROCESS_WORKER_H

#include <atomic>
#include <csignal>
#include <cstddef>

#include "base/allow_list.h"
#include "limits/socket_buffers.h"
#include "protocol/request_handler.h"

// What one connection may cost its worker's own memory at the most, as the
// memory bound counts it: its state and the loop's bookkeeping and, while
// its output is blocked, the input it read and could not take yet.
inline constexpr std::size_t connection_memory = std::size_t{12} * 1024;

struct loop_limits {
	std::size_t max_connections;
	long long idle_timeout_ms;
	long long stop_grace_ms;
	// The peers served; a peer outside it is closed at once after accept.
	const allow_list *allowed;
	// The budget for parameter values in flight, of all connections together.
	std::size_t max_params_memory;
	// The connections of every worker together, which GET_VALUES reports.
	std::size_t connections_in_all;
	// Who answers the requests.
	const request_handler *handler;
	// The peers the supervisor serves the metrics to.
	const allow_list *metrics_allowed;
	// How the listening socket's connections get their buffers capped.
	connection_caps caps;
};

// A worker's life after fork: one epoll loop over the shared listening
// socket and the connections it accepts, all non-blocking, under the
// worker's seccomp allow-list. A stop signal (process/signals.h), or
// `stop_announced` turning true (memory the supervisor shares with every
// worker), stops it: it accepts nothing more, lets the requests in flight
// finish within the grace period, and gives every other connection a short
// window for one more request, closing each after its answer, or when the
// window ends. Returns the worker's exit status.
int run_worker(int listener, const loop_limits &limits, const std::atomic<bool> &stop_announced);

#endif
