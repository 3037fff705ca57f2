// fcgi-responder: serves greeter, querycalc and formcalc over FastCGI, from
// a supervisor and one event-driven worker process per core.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include "connection.h"
#include "cpu_quota.h"
#include "event_loop.h"
#include "listen.h"
#include "log.h"
#include "memory_limit.h"
#include "options.h"
#include "sandbox.h"
#include "workers.h"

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

// Without the flag, the budget follows the cgroup's memory limit (`limit`,
// 0 for none); one too small for even the least budget is said now, not met
// as an OOM kill. False when it is.
bool fit_params_memory(responder_options &options, unsigned workers, std::uint64_t limit)
{
	if (limit == 0) {
		return true;
	}
	options.max_params_memory =
	        params_memory_within(limit, workers, options.max_connections, default_max_params_memory);
	if (options.max_params_memory >= fewest_params_memory) {
		return true;
	}
	std::fprintf(stderr,
	             "%sthe cgroup's memory limit of %llu bytes is too small for %u worker%s with "
	             "--max-connections %zu and at least 1 MiB of parameters each; give fewer "
	             "--workers or --max-connections, or a larger limit\n",
	             startup_error_prefix(), static_cast<unsigned long long>(limit), workers,
	             workers == 1 ? "" : "s", options.max_connections);
	return false;
}

// Why the budget is what it is, for the start-up line.
void describe_params_memory(const responder_options &options, std::uint64_t limit, char *why,
                            std::size_t size)
{
	if (options.max_params_memory_given) {
		(void)std::snprintf(why, size, "as given");
	} else if (limit == 0) {
		(void)std::snprintf(why, size, "the default; no cgroup memory limit");
	} else {
		(void)std::snprintf(why, size,
		                    "%s, to keep the responder within 3/4 of the cgroup's memory limit of "
		                    "%llu bytes",
		                    options.max_params_memory == default_max_params_memory ? "the default"
		                                                                           : "less than the default",
		                    static_cast<unsigned long long>(limit));
	}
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
	const int metrics_listener = open_metrics_socket(options, root ? &serving : nullptr, systemd_metrics);
	if ((options.metrics_listen != nullptr || systemd_metrics >= 0) && metrics_listener < 0) {
		return exit_usage;
	}
	const unsigned workers = options.workers != 0 ? options.workers : default_workers();
	const std::uint64_t memory_limit = options.max_params_memory_given ? 0 : cgroup_memory_limit();
	if (!fit_params_memory(options, workers, memory_limit)) {
		return exit_usage;
	}
	// What GET_VALUES reports: every worker's connections together.
	fcgi_connection::set_max_connections(options.max_connections * workers);
	fcgi_connection::set_params_memory_budget(options.max_params_memory);

	make_room_for(options.max_connections);

	// Once listening, the responder needs no privilege and few system calls.
	if (root && !drop_privileges(serving)) {
		return exit_failure;
	}
	take_over_signals();
	if (!confine_supervisor()) {
		return exit_failure;
	}

	const loop_limits limits{options.max_connections,
	                         static_cast<long long>(options.idle_timeout_seconds) * 1000,
	                         static_cast<long long>(stop_grace_seconds) * 1000, &options.allowed,
	                         options.max_params_memory, &metrics_peers(options)};
	char why[160];
	describe_params_memory(options, memory_limit, why, sizeof why);
	log_info("started %u worker%s, --max-params-memory %zu bytes each (%s)", workers,
	         workers == 1 ? "" : "s", options.max_params_memory, why);
	const int status = supervise_workers(listener, metrics_listener, workers, limits);
	log_info("stopped");
	return status;
}
