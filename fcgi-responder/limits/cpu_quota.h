#ifndef FCGI_RESPONDER_LIMITS_CPU_QUOTA_H
#define FCGI_RESPONDER_LIMITS_CPU_QUOTA_H

#include <string_view>

#include "limits/cgroup_tree.h"

// How many workers the responder starts by default: one per core it may run
// on (its affinity), or fewer when its cgroup's CPU quota allows fewer cores'
// worth of time (a container's CPU limit, systemd's CPUQuota=), that quota
// rounded up. More workers than the quota only take turns.

// Cores that `quota` microseconds of CPU time per `period` amount to, rounded
// up; 0 for no quota (a negative quota, or a period that is not positive).
unsigned quota_cores(long long quota, long long period);

// The same from cgroup v2's cpu.max ("max 100000" has no quota) and from
// cgroup v1's cpu.cfs_quota_us ("-1": none) and cpu.cfs_period_us; 0 for
// no quota or text that is not a quota.
unsigned cpu_max_cores(std::string_view cpu_max);
unsigned cfs_cores(std::string_view quota_us, std::string_view period_us);

// The smallest quota on the process's cgroup (v2, and v1's cpu hierarchy)
// or its ancestors, found through `sources` (see cgroup_tree.h), in cores;
// 0 for none.
unsigned cgroup_cpu_quota(const cgroup_sources &sources);

// `affinity` cores, or the quota's cores when there is one and it is fewer.
unsigned workers_for(unsigned affinity, unsigned quota);

// Reads the affinity and the quotas of the process's cgroup and of each of
// its ancestors (the smallest one counts), before the sandbox is loaded.
unsigned default_workers();

#endif
