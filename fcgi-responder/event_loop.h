#ifndef FCGI_RESPONDER_EVENT_LOOP_H
#define FCGI_RESPONDER_EVENT_LOOP_H

#include <cstddef>

struct loop_limits {
	std::size_t max_connections;
	long long idle_timeout_ms;
	long long stop_grace_ms;
};

// A worker's life after fork: one epoll loop over the shared listening
// socket and the connections it accepts, all non-blocking, under the
// worker's seccomp allow-list. SIGTERM and SIGINT (blocked by the
// supervisor, so they arrive through a signalfd) stop it: it stops
// accepting, lets the requests in flight finish within the grace period and
// closes idle connections. Returns the worker's exit status.
int run_worker(int listener, const loop_limits &limits);

#endif
