#ifndef FCGI_RESPONDER_METRICS_COUNTERS_H
#define FCGI_RESPONDER_METRICS_COUNTERS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// What the responder counts for its metrics. Each worker counts in a slot of
// its own in a mapping the supervisor shares with every worker it starts, so
// a worker that dies leaves its counts behind and the one started in its
// place counts on from there: a count never goes backwards while the
// responder runs. A slot has one writer, so counting is a plain load and
// store with no locked instruction and no cache line shared with another
// worker. A process that was given no slot (the protocol's tests, the fuzz
// target, the supervisor itself) counts in one of its own.
namespace metrics {

// The program a request named, as far as it is known when the request ends.
// Each kind's names are its labels, in the enumerators' order; the counts
// follow from the names, and each kind's last enumerator is held to them.
enum class program : std::uint8_t { greeter, querycalc, formcalc, unknown };
inline constexpr std::array program_names{"greeter", "querycalc", "formcalc", "unknown"};
inline constexpr std::size_t program_count = program_names.size();
static_assert(static_cast<std::size_t>(program::unknown) + 1 == program_count);

// How a request in the responder role ended; each one ends exactly one way.
enum class outcome : std::uint8_t {
	answered,
	not_found,
	params_too_large,
	// ABORT_REQUEST, or the peer closed or broke the protocol first.
	aborted,
	timed_out,
	overloaded,
};
inline constexpr std::array outcome_names{"answered", "not_found", "params_too_large",
                                          "aborted",  "timed_out", "overloaded"};
inline constexpr std::size_t outcome_count = outcome_names.size();
static_assert(static_cast<std::size_t>(outcome::overloaded) + 1 == outcome_count);

// One kind of protocol fault each, as the log names them.
enum class fault : std::uint8_t {
	bad_version,
	bad_begin_request,
	begin_request_in_flight,
	record_before_begin,
	unexpected_record_type,
	params_after_end,
	stdin_before_params_end,
	params_pair_cut,
	get_values_pair_cut,
	closed_inside_record,
	output_full,
};
inline constexpr std::array fault_names{"bad_version",
                                        "bad_begin_request",
                                        "begin_request_in_flight",
                                        "record_before_begin",
                                        "unexpected_record_type",
                                        "params_after_end",
                                        "stdin_before_params_end",
                                        "params_pair_cut",
                                        "get_values_pair_cut",
                                        "closed_inside_record",
                                        "output_full"};
inline constexpr std::size_t fault_count = fault_names.size();
static_assert(static_cast<std::size_t>(fault::output_full) + 1 == fault_count);

enum class event : std::uint8_t {
	connection_accepted,
	// A worker stopped accepting because it holds --max-connections.
	connection_limit_reached,
	// A peer outside --allow-from was turned away.
	peer_refused,
};
inline constexpr std::size_t event_count = static_cast<std::size_t>(event::peer_refused) + 1;

// Why the metrics endpoint closed an exchange before its answer had left:
// its request line and headers were not complete in time, every exchange
// was taken and it had waited longest, or its answer was not taken in time.
enum class metrics_cut : std::uint8_t { request_timeout, made_room, exchange_timeout };
inline constexpr std::array metrics_cut_names{"request_timeout", "made_room", "exchange_timeout"};
inline constexpr std::size_t metrics_cut_count = metrics_cut_names.size();
static_assert(static_cast<std::size_t>(metrics_cut::exchange_timeout) + 1 == metrics_cut_count);

using counter = std::atomic<std::uint64_t>;
static_assert(counter::is_always_lock_free, "counters live in memory shared between processes");

// One worker's counts, on cache lines of its own.
struct alignas(64) slot {
	counter requests[program_count][outcome_count];
	counter faults[fault_count];
	counter events[event_count];
	// A gauge: the connections the worker holds now.
	counter active_connections;
	// Counted by the supervisor alone, in its own slot.
	counter metrics_cuts[metrics_cut_count];
};

// Where this process counts.
extern slot *own_slot;

inline void bump(counter &value) noexcept
{
	value.store(value.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline void count(program named, outcome ended) noexcept
{
	bump(own_slot->requests[static_cast<std::size_t>(named)][static_cast<std::size_t>(ended)]);
}

inline void count(fault kind) noexcept
{
	bump(own_slot->faults[static_cast<std::size_t>(kind)]);
}

inline void count(event happened) noexcept
{
	bump(own_slot->events[static_cast<std::size_t>(happened)]);
}

inline void count(metrics_cut why) noexcept
{
	bump(own_slot->metrics_cuts[static_cast<std::size_t>(why)]);
}

inline void set_active_connections(std::size_t open) noexcept
{
	own_slot->active_connections.store(open, std::memory_order_relaxed);
}

// Slots for `count` workers in a mapping that processes forked afterwards
// share, zeroed; null (and a log line) when it cannot be made.
slot *map_shared_slots(std::size_t count);

// The counts of several slots added up, and what only the supervisor knows.
struct totals {
	std::uint64_t requests[program_count][outcome_count] = {};
	std::uint64_t faults[fault_count] = {};
	std::uint64_t events[event_count] = {};
	std::uint64_t active_connections = 0;
	std::uint64_t metrics_cuts[metrics_cut_count] = {};
	std::uint64_t workers = 0;
	// By cause: killed by a signal, exited.
	std::uint64_t restarts_by_signal = 0;
	std::uint64_t restarts_by_exit = 0;
	// Seconds since the Unix epoch.
	std::uint64_t start_time = 0;

	void add(const slot &counts);
};

} // namespace metrics

#endif
