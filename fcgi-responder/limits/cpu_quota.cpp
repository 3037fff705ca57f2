/*
 * Turns the process's CPU affinity and its cgroups' CPU quotas into a number of cores.
 * smallest_setting is handed group_quota, which reads one group's files and parses them down to
 * quota_cores. Throughout, 0 means no quota, so a real quota must not come out as 0.
 */
#include "limits/cpu_quota.h"

#include <climits>
#include <cstdint>

#include <sched.h>
#include <unistd.h>

namespace {

// The quota set on the one group in `directory`: cpu.max in v2, the two
// cfs files in v1.
std::uint64_t group_quota(const char *directory, bool v2)
{
	char quota[cgroup_file_size];
	if (v2) {
		return cpu_max_cores(read_group_file(directory, "cpu.max", quota, sizeof quota));
	}
	char period[cgroup_file_size];
	return cfs_cores(read_group_file(directory, "cpu.cfs_quota_us", quota, sizeof quota),
	                 read_group_file(directory, "cpu.cfs_period_us", period, sizeof period));
}

unsigned affinity_cores()
{
	cpu_set_t cores;
	CPU_ZERO(&cores);
	// This fails with EINVAL where the kernel's CPU mask is larger than cpu_set_t; the count of
	// online cores then stands in, or 1 without that.
	if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0) {
		return static_cast<unsigned>(CPU_COUNT(&cores));
	}
	const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
	return online > 0 ? static_cast<unsigned>(online) : 1;
}

} // namespace

unsigned quota_cores(long long quota, long long period)
{
	if (quota < 0 || period <= 0) {
		return 0;
	}
	// Dividing first cannot overflow, as adding period - 1 to a huge quota could: 150000 / 100000
	// gives 1, and the remainder makes it 2.
	const long long cores = quota / period + (quota % period != 0 ? 1 : 0);
	// Only a quota of 0 gives 0 cores here, which callers would read as no quota.
	if (cores < 1) {
		return 1;
	}
	return cores > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cores);
}

unsigned cpu_max_cores(std::string_view cpu_max)
{
	const std::size_t blank = cpu_max.find(' ');
	long long quota = 0;
	long long period = 0;
	if (blank == std::string_view::npos || !cgroup_number(cpu_max.substr(0, blank), quota) ||
	    !cgroup_number(cpu_max.substr(blank + 1), period)) {
		return 0;
	}
	return quota_cores(quota, period);
}

unsigned cfs_cores(std::string_view quota_us, std::string_view period_us)
{
	long long quota = 0;
	long long period = 0;
	if (!cgroup_number(quota_us, quota) || !cgroup_number(period_us, period)) {
		return 0;
	}
	return quota_cores(quota, period);
}

unsigned cgroup_cpu_quota(const cgroup_sources &sources)
{
	return static_cast<unsigned>(smallest_setting(sources, "cpu", group_quota));
}

unsigned workers_for(unsigned affinity, unsigned quota)
{
	return quota != 0 && quota < affinity ? quota : affinity;
}

unsigned default_workers()
{
	return workers_for(affinity_cores(), static_cast<unsigned>(smallest_setting("cpu", group_quota)));
}
