#ifndef FCGI_RESPONDER_OPTIONS_H
#define FCGI_RESPONDER_OPTIONS_H

#include <cstddef>
#include <sys/types.h>

#include "base/allow_list.h"
#include "protocol/protocol_state.h"

// Defaults for the flags; each is also described in --help and docs/responder.md.
// Connections one worker serves at once; at the limit it stops accepting and
// new connections wait in the listening socket's queue for any worker.
constexpr std::size_t default_max_connections = 1024;
constexpr std::size_t most_connections = 65536;
// A connection gets this long, from its accept or from the end of its last
// request, to complete its next request, answer included; otherwise it is
// closed. Kept idle connections go the same way.
constexpr unsigned default_idle_timeout_seconds = 30;
constexpr unsigned longest_idle_timeout_seconds = 86400;
constexpr unsigned most_workers = 256;
// The bytes of QUERY_STRING and CONTENT_LENGTH values one worker holds for
// its requests in flight, all connections together; a request that would
// pass it is answered 503. At least one request's bound (1 MiB). Less by
// default where the cgroup's memory limit calls for it (memory_bound.h).
constexpr std::size_t default_max_params_memory = std::size_t{64} << 20;
constexpr std::size_t fewest_params_memory = protocol_state::max_params_size;
constexpr std::size_t most_params_memory = std::size_t{1} << 40;
// How long a stopping responder lets the requests in flight run on.
constexpr unsigned stop_grace_seconds = 10;
// The account a responder started as root serves as.
constexpr const char *default_user = "www-data";
constexpr mode_t default_socket_mode = 0660;

struct responder_options {
	// "unix:PATH", "HOST:PORT" or "[HOST]:PORT"; null: an inherited socket.
	const char *listen = nullptr;
	// Where the metrics are served over HTTP, in the same forms; null: nowhere.
	const char *metrics_listen = nullptr;
	mode_t socket_mode = default_socket_mode;
	const char *user = default_user;
	// 0: one per core.
	unsigned workers = 0;
	std::size_t max_connections = default_max_connections;
	// --max-connections was given: under a memory limit it does not shrink.
	bool max_connections_given = false;
	unsigned idle_timeout_seconds = default_idle_timeout_seconds;
	std::size_t max_params_memory = default_max_params_memory;
	// --max-params-memory was given: under a memory limit it does not shrink.
	bool max_params_memory_given = false;
	// --allow-from, for a TCP listener; empty: every peer.
	allow_list allowed;
	// --metrics-allow-from, for the metrics listener in place of --allow-from;
	// empty: --allow-from's peers.
	allow_list metrics_allowed;
};

// The peers the metrics socket serves: --metrics-allow-from's when given,
// else --allow-from's.
const allow_list &metrics_peers(const responder_options &options);

enum class parse_result {
	run,
	// --help or --version has been answered.
	done,
	// The problem has been written to standard error.
	bad_usage,
};

parse_result parse_options(int argc, char **argv, responder_options &options);

#endif
