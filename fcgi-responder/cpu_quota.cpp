/*
 * Derives a worker count from the CPUs the process may run on and the cgroup quotas that limit it.
 * default_workers finds the process's cgroups, walks each path up to its root under several mount
 * points, turns the quota at each level into whole cores and keeps the smallest. Throughout, 0
 * cores means no quota, and a missing or unparsable file gives 0 too, so failures fall back to the
 * affinity.
 */
#include "cpu_quota.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr std::size_t quota_file_size = cgroup_file_size;

std::string_view trimmed(std::string_view text)
{
	while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
		text.remove_suffix(1);
	}
	return text;
}

// from_chars stops at the first character that is no digit, so `at == end` is what rejects "100x".
// A leading minus is accepted; "max" and a value too large for long long fail.
bool whole_number(std::string_view text, long long &value)
{
	const char *end = text.data() + text.size();
	const auto [at, error] = std::from_chars(text.data(), end, value);
	return !text.empty() && error == std::errc{} && at == end;
}

// Compares whole names between commas, so "cpu" is not found in "cpuset,cpuacct".
bool has_controller(std::string_view controllers, std::string_view wanted)
{
	while (!controllers.empty()) {
		const std::size_t comma = controllers.find(',');
		if (controllers.substr(0, comma) == wanted) {
			return true;
		}
		controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
	}
	return false;
}

// 0 is no limit rather than the lowest one: 0 and 3 give 3, 4 and 2 give 2.
unsigned smaller_quota(unsigned a, unsigned b)
{
	return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

// The quota set on the one cgroup at `path` under `mount`: cpu.max in v2,
// the two cfs files in v1.
unsigned cgroup_quota(const char *mount, std::string_view path, bool v2)
{
	char file[PATH_MAX];
	char quota[quota_file_size];
	const int length = static_cast<int>(path.size());
	const int made = std::snprintf(file, sizeof file, "%s%.*s/%s", mount, length, path.data(),
	                               v2 ? "cpu.max" : "cpu.cfs_quota_us");
	if (made <= 0 || static_cast<std::size_t>(made) >= sizeof file) {
		return 0;
	}
	if (v2) {
		return cpu_max_cores(read_cgroup_file(file, quota, sizeof quota));
	}
	const std::string_view quota_us = read_cgroup_file(file, quota, sizeof quota);
	// `quota_us` still points into `quota`, so the period needs a buffer of its own.
	char period[quota_file_size];
	(void)std::snprintf(file, sizeof file, "%s%.*s/cpu.cfs_period_us", mount, length, path.data());
	return cfs_cores(quota_us, read_cgroup_file(file, period, sizeof period));
}

// The smallest quota set on that cgroup or any of its ancestors, which
// limit it too. A path of "/" is the root, or the top of a cgroup
// namespace: walked as "", so that the files follow the mount point.
unsigned hierarchy_quota(const char *mount, std::string_view path, bool v2)
{
	if (path == "/") {
		path = {};
	}
	unsigned smallest = cgroup_quota(mount, path, v2);
	while (!path.empty()) {
		// "/a/b" becomes "/a", then "", which is the last level read. The path must start with a
		// slash, as find_cgroups ensures: without one, rfind finds nothing and the path never
		// shrinks.
		path = path.substr(0, path.rfind('/'));
		smallest = smaller_quota(smallest, cgroup_quota(mount, path, v2));
	}
	return smallest;
}

unsigned affinity_cores()
{
	cpu_set_t cores;
	CPU_ZERO(&cores);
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
	// Rounds up without adding to the quota first, which could overflow: 150000 per 100000 is 1
	// plus 1 for the remainder, 2 cores. A quota of 0 comes out below 1 and is raised to 1, as 0
	// would mean no quota.
	const long long cores = quota / period + (quota % period != 0 ? 1 : 0);
	if (cores < 1) {
		return 1;
	}
	return cores > UINT_MAX ? UINT_MAX : static_cast<unsigned>(cores);
}

unsigned cpu_max_cores(std::string_view cpu_max)
{
	cpu_max = trimmed(cpu_max);
	const std::size_t blank = cpu_max.find(' ');
	long long quota = 0;
	long long period = 0;
	if (blank == std::string_view::npos || !whole_number(cpu_max.substr(0, blank), quota) ||
	    !whole_number(cpu_max.substr(blank + 1), period)) {
		return 0;
	}
	return quota_cores(quota, period);
}

unsigned cfs_cores(std::string_view quota_us, std::string_view period_us)
{
	long long quota = 0;
	long long period = 0;
	if (!whole_number(trimmed(quota_us), quota) || !whole_number(trimmed(period_us), period)) {
		return 0;
	}
	return quota_cores(quota, period);
}

std::string_view read_cgroup_file(const char *path, char *buffer, std::size_t size)
{
	const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		return {};
	}
	std::size_t used = 0;
	// A read may return less than asked for, hence the loop. `size` must be at least 1, or `size -
	// 1` wraps around. The view returned points into `buffer` and has no terminator.
	while (used < size - 1) {
		const ssize_t got = ::read(fd, buffer + used, size - 1 - used);
		if (got <= 0) {
			break;
		}
		used += static_cast<std::size_t>(got);
	}
	::close(fd);
	return {buffer, used};
}

bool cgroup_number(std::string_view text, long long &value)
{
	return whole_number(trimmed(text), value);
}

cpu_cgroups find_cpu_cgroups(std::string_view proc_self_cgroup)
{
	return find_cgroups(proc_self_cgroup, "cpu");
}

cpu_cgroups find_cgroups(std::string_view proc_self_cgroup, std::string_view controller)
{
	cpu_cgroups found;
	while (!proc_self_cgroup.empty()) {
		const std::size_t end = proc_self_cgroup.find('\n');
		const std::string_view line = proc_self_cgroup.substr(0, end);
		// The line is dropped from the text before it is checked, so the `continue` below still
		// moves on.
		proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size()
		                                                             : end + 1);
		// HIERARCHY-ID:CONTROLLERS:PATH, and the path may hold colons.
		const std::size_t first = line.find(':');
		const std::size_t second =
		        first == std::string_view::npos ? first : line.find(':', first + 1);
		if (second == std::string_view::npos || line.size() == second + 1 ||
		    line[second + 1] != '/') {
			continue;
		}
		const std::string_view id = line.substr(0, first);
		const std::string_view controllers = line.substr(first + 1, second - first - 1);
		const std::string_view path = line.substr(second + 1);
		if (id == "0" && controllers.empty()) {
			found.v2 = path;
		} else if (has_controller(controllers, controller)) {
			found.v1 = path;
		}
	}
	return found;
}

unsigned workers_for(unsigned affinity, unsigned quota)
{
	return quota != 0 && quota < affinity ? quota : affinity;
}

unsigned default_workers()
{
	// The paths in `cgroups` are views into this buffer, so it must live until the last walk.
	char list[cgroup_list_size];
	const cpu_cgroups cgroups = find_cpu_cgroups(read_cgroup_file("/proc/self/cgroup", list, sizeof list));
	unsigned quota = 0;
	// Where systemd mounts the v2 hierarchy alone, and beside v1 ones; and
	// the v1 cpu controller's hierarchy, alone or with cpuacct.
	if (!cgroups.v2.empty()) {
		// Both mount points are tried; one that does not exist yields 0, which smaller_quota
		// passes over.
		quota = smaller_quota(hierarchy_quota("/sys/fs/cgroup", cgroups.v2, true),
		                      hierarchy_quota("/sys/fs/cgroup/unified", cgroups.v2, true));
	}
	if (!cgroups.v1.empty()) {
		quota = smaller_quota(quota, hierarchy_quota("/sys/fs/cgroup/cpu", cgroups.v1, false));
		quota = smaller_quota(quota,
		                      hierarchy_quota("/sys/fs/cgroup/cpu,cpuacct", cgroups.v1, false));
	}
	// Never 0: affinity_cores returns at least 1, and a quota replaces it only when nonzero.
	return workers_for(affinity_cores(), quota);
}
