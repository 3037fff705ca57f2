#ifndef FCGI_RESPONDER_MEMORY_LIMIT_H
#define FCGI_RESPONDER_MEMORY_LIMIT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cgroup_tree.h"

// The default --max-params-memory: 64 MiB per worker, or less where the
// responder's cgroup (a container's memory limit, systemd's MemoryMax=) has
// a memory limit, so that the whole responder's worst case stays within a
// share of it. Past the limit the kernel's OOM killer takes the largest
// process, a worker with every request on its connections.

// What the whole responder's worst case is held to: three quarters of the
// limit, the quarter left for the kernel's socket buffers (cgroup v2
// charges them to the group too) and the program's own pages.
inline constexpr std::uint64_t memory_share_numerator = 3;
inline constexpr std::uint64_t memory_share_denominator = 4;
// The worst case's parts, as docs/responder.md states them: a worker's
// resting anonymous memory, each of its connections, and the supervisor
// (its resting memory and the metrics endpoint's buffers, with room).
inline constexpr std::uint64_t worker_resting_memory = std::uint64_t{120} << 10;
inline constexpr std::uint64_t connection_memory = std::uint64_t{12} << 10;
inline constexpr std::uint64_t supervisor_memory = std::uint64_t{1} << 20;

// A limit in bytes from cgroup v2's memory.max ("max": none) or cgroup v1's
// memory.limit_in_bytes (a number near 2^63: none); 0 for none, or for
// text that is not a limit.
std::uint64_t memory_max_limit(std::string_view memory_max);
std::uint64_t limit_in_bytes_limit(std::string_view limit_in_bytes);

// The smallest memory limit on the process's cgroups (v2, and v1's memory
// hierarchy) or their ancestors; 0 for none. Read before the sandbox is
// loaded.
std::uint64_t cgroup_memory_limit();
// The same found through `sources` (see cgroup_tree.h).
std::uint64_t cgroup_memory_limit(const cgroup_sources &sources);

// The --max-params-memory that holds the whole responder, `workers` ×
// (resting memory + `max_connections` connections + the budget) + the
// supervisor, within the share of `limit`: at most `most`, in whole MiB;
// 0 when the share does not even cover the rest. `limit` 0 (none) gives
// `most`.
std::size_t params_memory_within(std::uint64_t limit, unsigned workers, std::size_t max_connections,
                                 std::size_t most);

#endif
