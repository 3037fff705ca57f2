#include "memory_limit.h"

#include <climits>
#include <cstdio>

#include "cpu_quota.h"

namespace {

// cgroup v1 writes "no limit" as the largest page count in bytes, a little
// below 2^63; anything from 2^62 up is taken as none.
constexpr std::uint64_t no_v1_limit = std::uint64_t{1} << 62;

std::uint64_t smaller_limit(std::uint64_t a, std::uint64_t b)
{
	// A plain minimum would let 0 win: 0 and 512 give 512, 300 and 512 give 300.
	return a == 0 ? b : b == 0 ? a : (a < b ? a : b);
}

// The limit set on the one cgroup at `path` under `mount`.
std::uint64_t cgroup_limit(const char *mount, std::string_view path, bool v2)
{
	char file[PATH_MAX];
	char text[cgroup_file_size];
	const int length = static_cast<int>(path.size());
	const int made = std::snprintf(file, sizeof file, "%s%.*s/%s", mount, length, path.data(),
	                               v2 ? "memory.max" : "memory.limit_in_bytes");
	if (made <= 0 || static_cast<std::size_t>(made) >= sizeof file) {
		return 0;
	}
	const std::string_view read = read_cgroup_file(file, text, sizeof text);
	return v2 ? memory_max_limit(read) : limit_in_bytes_limit(read);
}

// The smallest limit on that cgroup or any of its ancestors.
std::uint64_t hierarchy_limit(const char *mount, std::string_view path, bool v2)
{
	if (path == "/") {
		path = {};
	}
	std::uint64_t smallest = cgroup_limit(mount, path, v2);
	while (!path.empty()) {
		// "/a/b" becomes "/a", then "", which reads the mount's own file and ends the loop. The
		// path must start with a slash, or it would never shrink.
		path = path.substr(0, path.rfind('/'));
		smallest = smaller_limit(smallest, cgroup_limit(mount, path, v2));
	}
	return smallest;
}

} // namespace

std::uint64_t memory_max_limit(std::string_view memory_max)
{
	long long bytes = 0;
	if (!cgroup_number(memory_max, bytes) || bytes <= 0) {
		return 0;
	}
	return static_cast<std::uint64_t>(bytes);
}

std::uint64_t limit_in_bytes_limit(std::string_view limit_in_bytes)
{
	const std::uint64_t bytes = memory_max_limit(limit_in_bytes);
	return bytes >= no_v1_limit ? 0 : bytes;
}

std::uint64_t cgroup_memory_limit()
{
	char list[cgroup_list_size];
	const cpu_cgroups cgroups =
	        find_cgroups(read_cgroup_file("/proc/self/cgroup", list, sizeof list), "memory");
	std::uint64_t limit = 0;
	if (!cgroups.v2.empty()) {
		limit = smaller_limit(hierarchy_limit("/sys/fs/cgroup", cgroups.v2, true),
		                      hierarchy_limit("/sys/fs/cgroup/unified", cgroups.v2, true));
	}
	if (!cgroups.v1.empty()) {
		limit = smaller_limit(limit, hierarchy_limit("/sys/fs/cgroup/memory", cgroups.v1, false));
	}
	return limit;
}
