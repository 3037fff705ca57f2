// Finding the process's cgroup in the mounted trees, from copies of the
// files a host, a container with and without a cgroup namespace, and a
// nested container show: each fixture holds /proc/self/cgroup ("cgroup"),
// /proc/self/mountinfo ("mountinfo") and the cgroup files under the mount
// points, some of them decoys where a path joined without the mount's root
// would lead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "limits/cgroup_tree.h"
#include "limits/cpu_quota.h"
#include "limits/memory_limit.h"

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

std::string whole_file(const std::string &path)
{
	std::string text;
	std::FILE *file = std::fopen(path.c_str(), "rb");
	if (file == nullptr) {
		ADD_FAILURE() << "cannot open " << path;
		return text;
	}
	char chunk[4096];
	for (std::size_t got = 0; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
		text.append(chunk, got);
	}
	(void)std::fclose(file);
	return text;
}

struct tree_case {
	std::string fixture;
	std::uint64_t memory_limit;
	unsigned cpu_quota;
};

TEST(cgroup_tree, finds_the_group_through_the_mount_root)
{
	const tree_case cases[] = {
	        // The service's own memory.max is "max"; its slice's counts.
	        {"host_v2", 64 * mib, 2},
	        // Memory and cpu,cpuacct in hierarchies of their own beside
	        // pids, cpuset, name=systemd and an empty v2 tree.
	        {"host_v1", 128 * mib, 3},
	        // The namespace's top is the container's group.
	        {"container_with_cgroup_namespace", 256 * mib, 2},
	        // The mount's root is the container's group on the host; its
	        // whole path under the mount point is some other group.
	        {"container_without_cgroup_namespace_v2", 96 * mib, 4},
	        {"container_without_cgroup_namespace_v1", 48 * mib, 2},
	        // A container in a container, neither with a namespace: the
	        // process sits in a group of the inner one.
	        {"nested_container", 64 * mib, 3},
	        // A tree mounted again over the first, rooted at the
	        // container's group: the later mount's files are the ones seen.
	        {"covered_mount", 40 * mib, 2},
	        // A group not under the mount's root gets nothing from it.
	        {"outside_the_mount_root", 0, 0},
	        {"a_sibling_with_a_longer_name", 0, 0},
	        {"outside_the_cgroup_namespace", 0, 0},
	        // A space in a group's name and in the mount point, which
	        // mountinfo writes as \040.
	        {"escaped_names", 72 * mib, 3},
	        {"no_cgroup_mounted", 0, 0},
	};
	for (const tree_case &row : cases) {
		const std::string directory = std::string(CGROUP_FIXTURE_DIR) + "/" + row.fixture;
		const std::string cgroup = whole_file(directory + "/cgroup");
		const std::string mountinfo = whole_file(directory + "/mountinfo");
		const cgroup_sources sources{cgroup, mountinfo, directory};
		EXPECT_EQ(cgroup_memory_limit(sources), row.memory_limit) << row.fixture;
		EXPECT_EQ(cgroup_cpu_quota(sources), row.cpu_quota) << row.fixture;
	}
}

struct escape_case {
	std::string name;
	std::string field;
	std::string unescaped;
};

TEST(cgroup_tree, undoes_mountinfo_escapes)
{
	const escape_case cases[] = {
	        {"plain", "/sys/fs/cgroup", "/sys/fs/cgroup"},
	        {"a space", "/my\\040group", "/my group"},
	        {"a tab and a newline", "/a\\011b\\012c", "/a\tb\nc"},
	        {"a backslash", "/a\\134b", "/a\\b"},
	        {"a backslash without digits stays", "/a\\b", "/a\\b"},
	        {"cut short at the end", "/a\\04", "/a\\04"},
	};
	for (const escape_case &row : cases) {
		char out[64];
		std::size_t length = 0;
		ASSERT_TRUE(unescape_mount_field(row.field, out, sizeof out, length)) << row.name;
		EXPECT_EQ(std::string(out, length), row.unescaped) << row.name;
	}
	char small[4];
	std::size_t length = 0;
	EXPECT_FALSE(unescape_mount_field("/too/long", small, sizeof small, length));
}

} // namespace
