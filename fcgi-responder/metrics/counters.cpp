/*
 * Provides the memory the counters live in and adds slots up for reporting. own_slot starts at a
 * private slot, so counting works before a shared one is assigned.
 */
#include "metrics/counters.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>

#include "base/log.h"

namespace metrics {

namespace {

constinit slot process_slot{};

// Relaxed loads keep each count whole but do not make a sum a snapshot of one moment.
std::uint64_t read(const counter &value)
{
	return value.load(std::memory_order_relaxed);
}

} // namespace

constinit slot *own_slot = &process_slot;

slot *map_shared_slots(std::size_t count)
{
	// Anonymous memory comes zeroed, and an atomic of all zero bits is 0.
	void *memory = ::mmap(nullptr, count * sizeof(slot), PROT_READ | PROT_WRITE,
	                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (memory == MAP_FAILED) {
		log_error("cannot map memory for the counters: %s", std::strerror(errno));
		return nullptr;
	}
	return static_cast<slot *>(memory);
}

// Adds to what is already there, so start from a fresh totals and call it once per slot. The
// workers, restarts and start time are left alone.
void totals::add(const slot &counts)
{
	for (std::size_t p = 0; p < program_count; ++p) {
		for (std::size_t o = 0; o < outcome_count; ++o) {
			requests[p][o] += read(counts.requests[p][o]);
		}
	}
	for (std::size_t f = 0; f < fault_count; ++f) {
		faults[f] += read(counts.faults[f]);
	}
	for (std::size_t e = 0; e < event_count; ++e) {
		events[e] += read(counts.events[e]);
	}
	active_connections += read(counts.active_connections);
	for (std::size_t c = 0; c < metrics_cut_count; ++c) {
		metrics_cuts[c] += read(counts.metrics_cuts[c]);
	}
}

} // namespace metrics
