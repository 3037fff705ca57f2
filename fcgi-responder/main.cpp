// fcgi-responder: serves greeter, querycalc and formcalc over FastCGI, from
// a supervisor and one event-driven worker process per core.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include "base/log.h"
#include "limits/cpu_quota.h"
#include "limits/memory_limit.h"
#include "limits/socket_buffers.h"
#include "listen.h"
#include "memory_bound.h"
#include "options.h"
#include "process/privileges.h"
#include "process/sandbox.h"
#include "process/signals.h"
#include "process/supervisor.h"
#include "process/worker.h"
#include "routing.h"

namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
// Standard streams, the listening socket, epoll and the signalfd, with room to spare.
constexpr std::size_t reserved_descriptors = 16;

// Each connection takes a descriptor: raise the soft limit as far as the hard
// one allows, up to what --max-connections asks for, while it still may.
void make_room_for(std::size_t connections)
{
	rlimit limit{};
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
		return;
	}
	const rlim_t wanted = connections + reserved_descriptors;
	if (limit.rlim_cur < wanted) {
		limit.rlim_cur =
		        limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
		(void)::setrlimit(RLIMIT_NOFILE, &limit);
	}
}

// The workers, their connections and parameter budget: as given, and what
// was not given fitted within the cgroup's memory limit (memory_bound.h).
// A limit too small for what was given is said now, not met as an OOM kill
// later; the start-up line says what was chosen and why.
bool choose_shape(responder_options &options, unsigned &workers, char *line, std::size_t size)
{
	const bool workers_given = options.workers != 0;
	const shape_request request{{workers_given ? options.workers : default_workers(),
	                             options.max_connections, options.max_params_memory},
	                            workers_given,
	                            options.max_connections_given,
	                            options.max_params_memory_given};
	const std::uint64_t limit = cgroup_memory_limit();
	const fitted_shape fitted = fit_within(limit, request);
	if (!fitted.fits) {
		describe_misfit(request, fitted, limit, line, size);
		std::fprintf(stderr, "%s%s\n", startup_error_prefix(), line);
		return false;
	}
	workers = fitted.shape.workers;
	options.max_connections = fitted.shape.max_connections;
	options.max_params_memory = fitted.shape.max_params_memory;
	describe_shape(request, fitted, limit, line, size);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	log_start();
	responder_options options;
	switch (parse_options(argc, argv, options)) {
	case parse_result::run:
		break;
	case parse_result::done:
		return 0;
	case parse_result::bad_usage:
		return exit_usage;
	}

	// Started as root, it serves as --user, which must exist and must not be
	// root itself; the account owns a Unix socket the responder creates.
	const bool root = ::geteuid() == 0;
	account serving;
	if (root && !find_account(options.user, serving)) {
		std::fprintf(stderr, "%sno user '%s' in /etc/passwd; refusing to serve as root\n",
		             startup_error_prefix(), options.user);
		return exit_usage;
	}
	if (root && serving.uid == 0) {
		std::fprintf(stderr, "%suser '%s' is root; refusing to serve as root\n",
		             startup_error_prefix(), options.user);
		return exit_usage;
	}

	int systemd_metrics = -1;
	const int listener = open_listening_socket(options, root ? &serving : nullptr, systemd_metrics);
	if (listener < 0) {
		return exit_usage;
	}
	const connection_caps caps = how_connections_are_capped(listener);
	const int metrics_listener = open_metrics_socket(options, root ? &serving : nullptr, systemd_metrics);
	if ((options.metrics_listen != nullptr || systemd_metrics >= 0) && metrics_listener < 0) {
		return exit_usage;
	}
	// Named for the start-up line now: the sandbox allows no getsockname.
	char where[160];
	describe_listener(listener, where, sizeof where);
	char metrics_where[160] = "";
	if (metrics_listener >= 0) {
		describe_listener(metrics_listener, metrics_where, sizeof metrics_where);
	}

	unsigned workers = 0;
	char shape[400];
	if (!choose_shape(options, workers, shape, sizeof shape)) {
		return exit_usage;
	}
	make_room_for(options.max_connections);

	// Once listening, the responder needs no privilege and few system calls.
	if (root && !drop_privileges(serving)) {
		return exit_failure;
	}
	take_over_signals();
	if (!confine_supervisor()) {
		return exit_failure;
	}

	const program_routes routes;
	const loop_limits limits{options.max_connections,
	                         static_cast<long long>(options.idle_timeout_seconds) * 1000,
	                         static_cast<long long>(stop_grace_seconds) * 1000,
	                         &options.allowed,
	                         options.max_params_memory,
	                         options.max_connections * workers,
	                         &routes,
	                         &metrics_peers(options),
	                         caps};
	log_info("started %s; listening on %s%s%s", shape, where, metrics_listener >= 0 ? ", metrics on " : "",
	         metrics_where);
	const int status = supervise_workers(listener, metrics_listener, workers, limits);
	log_info("stopped");
	return status;
}
