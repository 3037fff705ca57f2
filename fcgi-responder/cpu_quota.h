#ifndef FCGI_RESPONDER_CPU_QUOTA_H
#define FCGI_RESPONDER_CPU_QUOTA_H

#include <cstddef>
#include <string_view>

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

// The process's cgroups from the text of /proc/self/cgroup: the v2 one
// ("0::PATH") and the v1 one of the hierarchy with the cpu controller
// ("N:cpu,cpuacct:PATH"), or with `controller` (find_cgroups); an empty
// view where there is none.
struct cpu_cgroups {
	std::string_view v2;
	std::string_view v1;
};
cpu_cgroups find_cpu_cgroups(std::string_view proc_self_cgroup);
cpu_cgroups find_cgroups(std::string_view proc_self_cgroup, std::string_view controller);

// Reading cgroup files, for the memory limit too. /proc/self/cgroup holds a
// line per hierarchy (a dozen under v1); a limit's file one or two numbers.
inline constexpr std::size_t cgroup_list_size = 8192;
inline constexpr std::size_t cgroup_file_size = 64;
// At most size - 1 bytes of the file at `path`; empty when it cannot be read.
std::string_view read_cgroup_file(const char *path, char *buffer, std::size_t size);
// One whole number, a line feed after it allowed.
bool cgroup_number(std::string_view text, long long &value);

// `affinity` cores, or the quota's cores when there is one and it is fewer.
unsigned workers_for(unsigned affinity, unsigned quota);

// Reads the affinity and the quotas of the process's cgroup and of each of
// its ancestors (the smallest one counts), before the sandbox is loaded.
unsigned default_workers();

#endif
