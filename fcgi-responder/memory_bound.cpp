/*
 * Finds how many workers, connections and parameter bytes fit in a share of the cgroup's memory
 * limit, and words the outcome for the log. fit_within drives it: the helpers in the first unnamed
 * namespace each solve the formula of responder_memory_bound for one unknown, so a term changed
 * there has to change in them too. Its result goes to describe_shape when `fits` is true and to
 * describe_misfit when it is false.
 */
#include "memory_bound.h"

#include <cstdio>

#include "options.h"

namespace {

// The most connections each of `workers` workers can have, each with
// `params_memory`, within `share`; 0 when not even none fit.
std::uint64_t connections_within(std::uint64_t share, unsigned workers, std::uint64_t params_memory)
{
	// The subtraction below is unsigned: without this return a smaller share would wrap to a huge
	// figure.
	if (share <= supervisor_memory) {
		return 0;
	}
	// `workers` must not be 0. Both divisions round down, so the result stays within the share.
	// With 40 MiB past the supervisor's part and 4 workers, each has 10240 KiB; a 1 MiB budget and
	// the 120 KiB at rest take 1144, and the other 9096 KiB are divided by connection_charge.
	const std::uint64_t each = (share - supervisor_memory) / workers;
	const std::uint64_t fixed = worker_resting_memory + params_memory;
	return each <= fixed ? 0 : (each - fixed) / connection_charge;
}

// The most workers, at most `most`, that fit in `share` with `connections`
// and `params_memory` each; 0 when not even one does.
unsigned workers_within(std::uint64_t share, unsigned most, std::uint64_t connections,
                        std::uint64_t params_memory)
{
	if (share <= supervisor_memory) {
		return 0;
	}
	const std::uint64_t each = worker_resting_memory + connections * connection_charge + params_memory;
	const std::uint64_t fit = (share - supervisor_memory) / each;
	// Compared in 64 bits before the cast, so a large quotient is capped rather than truncated.
	return fit < most ? static_cast<unsigned>(fit) : most;
}

// The most whole MiB of parameters each worker of `shape` can have within
// `share`, at most `most`.
std::size_t params_memory_within(std::uint64_t share, const responder_shape &shape, std::size_t most)
{
	const std::uint64_t rest = supervisor_memory +
	                           std::uint64_t{shape.workers} * (worker_resting_memory +
	                                                           shape.max_connections * connection_charge);
	if (share <= rest) {
		return 0;
	}
	// Dividing and multiplying by mib drops the fraction: 5.7 MiB a worker becomes 5. `most` is
	// returned as it stands, whole MiB or not.
	const std::uint64_t each = (share - rest) / shape.workers / mib * mib;
	return each < most ? static_cast<std::size_t>(each) : most;
}

} // namespace

std::uint64_t responder_memory_bound(const responder_shape &shape)
{
	return supervisor_memory + std::uint64_t{shape.workers} * (worker_resting_memory +
	                                                           shape.max_connections * connection_charge +
	                                                           shape.max_params_memory);
}

std::uint64_t memory_share(std::uint64_t limit)
{
	// Dividing first keeps the product from overflowing, at the cost of a few bytes: a limit of 10
	// gives 6, not 7.
	return limit / memory_share_denominator * memory_share_numerator;
}

fitted_shape fit_within(std::uint64_t limit, const shape_request &request)
{
	fitted_shape fitted{request.asked};
	responder_shape &shape = fitted.shape;
	if (limit == 0) {
		fitted.fits = true;
		return fitted;
	}
	const std::uint64_t share = memory_share(limit);
	// What the budget is at the least while the counts are chosen.
	const std::size_t least_params =
	        request.params_memory_given ? request.asked.max_params_memory : fewest_params_memory;
	// Counting with the smallest budget keeps a large default one from costing connections or
	// workers.
	shape.max_params_memory = least_params;
	if (responder_memory_bound(shape) > share && !request.connections_given) {
		const std::uint64_t room = connections_within(share, shape.workers, least_params);
		if (room >= fewest_connections_to_fit) {
			// Reached only when the asked count does not fit, so `room` is below it and needs no
			// cap.
			shape.max_connections = static_cast<std::size_t>(room);
			fitted.connections_shrunk = true;
		} else {
			shape.max_connections = fewest_connections_to_fit;
		}
	}
	if (responder_memory_bound(shape) > share && !request.workers_given) {
		const unsigned room =
		        workers_within(share, request.asked.workers, shape.max_connections, least_params);
		if (room > 0) {
			shape.workers = room;
			fitted.workers_shrunk = true;
			if (!request.connections_given) {
				// Whole workers rarely use up the share: with 100 MiB to divide and 30 MiB a
				// worker, 3 run and have 33 MiB each. The connections take up that slack, capped
				// because it may hold more than were asked for.
				const std::uint64_t more =
				        connections_within(share, shape.workers, least_params);
				shape.max_connections = static_cast<std::size_t>(
				        more < request.asked.max_connections ? more
				                                             : request.asked.max_connections);
				fitted.connections_shrunk =
				        shape.max_connections < request.asked.max_connections;
			}
		} else {
			shape.workers = 1;
		}
	}
	// Still too large after what could shrink has shrunk; the budget is still the least one, so
	// least_bound is the smallest need tried.
	if (responder_memory_bound(shape) > share) {
		fitted.least_bound = responder_memory_bound(shape);
		return fitted;
	}
	fitted.connections_shrunk = shape.max_connections < request.asked.max_connections;
	if (!request.params_memory_given) {
		// Has to follow the counts, since the budget takes what they leave.
		shape.max_params_memory = params_memory_within(share, shape, request.asked.max_params_memory);
	}
	fitted.fits = true;
	return fitted;
}

namespace {

// Why a figure is what it is: given, the default, or the default cut to fit.
void describe_reason(bool given, bool cut, unsigned long long asked, char *text, std::size_t size)
{
	// A given figure is never cut, so `given` is tested first.
	if (given) {
		(void)std::snprintf(text, size, "as given");
	} else if (cut) {
		(void)std::snprintf(text, size, "the default %llu cut to fit", asked);
	} else {
		(void)std::snprintf(text, size, "the default");
	}
}

} // namespace

void describe_shape(const shape_request &request, const fitted_shape &fitted, std::uint64_t limit, char *text,
                    std::size_t size)
{
	const responder_shape &shape = fitted.shape;
	char workers[48];
	char connections[48];
	char params[48];
	describe_reason(request.workers_given, fitted.workers_shrunk, request.asked.workers, workers,
	                sizeof workers);
	describe_reason(request.connections_given, fitted.connections_shrunk, request.asked.max_connections,
	                connections, sizeof connections);
	// fitted_shape has no flag for a cut budget, so the comparison stands in for one.
	describe_reason(request.params_memory_given,
	                shape.max_params_memory < request.asked.max_params_memory,
	                request.asked.max_params_memory, params, sizeof params);
	// The 3/4 is spelled out in the text here and in describe_misfit, so it has to change along
	// with the memory_share constants.
	char limit_text[96];
	if (limit == 0) {
		(void)std::snprintf(limit_text, sizeof limit_text, "no cgroup memory limit");
	} else {
		(void)std::snprintf(limit_text, sizeof limit_text,
		                    "within 3/4 of the cgroup's memory limit of %llu bytes",
		                    static_cast<unsigned long long>(limit));
	}
	(void)std::snprintf(text, size,
	                    "%u worker%s (%s), --max-connections %zu each (%s), --max-params-memory %zu "
	                    "bytes each (%s); memory bound %llu bytes, %s",
	                    shape.workers, shape.workers == 1 ? "" : "s", workers, shape.max_connections,
	                    connections, shape.max_params_memory, params,
	                    static_cast<unsigned long long>(responder_memory_bound(shape)), limit_text);
}

void describe_misfit(const shape_request &request, const fitted_shape &fitted, std::uint64_t limit,
                     char *text, std::size_t size)
{
	// Takes a shape that failed to fit: least_bound is 0 in one that did.
	const responder_shape &least = fitted.shape;
	char given[64] = "";
	int used = 0;
	const auto name = [&](bool was_given, const char *flag) {
		// snprintf returns the length it wanted, or a negative number on failure, so `used` is
		// checked before it serves as an offset. It also tells the message below whether any flag
		// was given: 0 means none.
		if (was_given && used >= 0 && static_cast<std::size_t>(used) < sizeof given) {
			used += std::snprintf(given + used, sizeof given - static_cast<std::size_t>(used),
			                      "%s%s", used == 0 ? "" : ", ", flag);
		}
	};
	name(request.workers_given, "--workers");
	name(request.connections_given, "--max-connections");
	name(request.params_memory_given, "--max-params-memory");
	const bool one = least.workers == 1;
	char least_text[112];
	(void)std::snprintf(least_text, sizeof least_text, "the least with %s as given", given);
	(void)std::snprintf(text, size,
	                    "the cgroup's memory limit of %llu bytes is too small: %u worker%s with %zu "
	                    "connections and %zu bytes of parameters%s, %s, need%s %llu bytes, more "
	                    "than 3/4 of it; give %s",
	                    static_cast<unsigned long long>(limit), least.workers, one ? "" : "s",
	                    least.max_connections, least.max_params_memory, one ? "" : " each",
	                    used == 0 ? "the least the responder runs with" : least_text, one ? "s" : "",
	                    static_cast<unsigned long long>(fitted.least_bound),
	                    used == 0 ? "a larger limit" : "less, or a larger limit");
}
