#ifndef FCGI_RESPONDER_LIMITS_MEMORY_LIMIT_H
#define FCGI_RESPONDER_LIMITS_MEMORY_LIMIT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "limits/cgroup_tree.h"

// The memory limit of the responder's cgroup (a container's memory limit,
// systemd's MemoryMax=), which the defaults fit within (memory_bound.h).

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

#endif
