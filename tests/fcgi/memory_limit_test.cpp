// The memory limit as the kernel writes it: cgroup v2's memory.max, cgroup
// v1's memory.limit_in_bytes and /proc/self/cgroup.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "limits/cgroup_tree.h"
#include "limits/memory_limit.h"

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// `bytes` is the expected result, where 0 covers both no limit and text that can't be read as one,
// so a row expecting 0 doesn't tell the two apart.
struct limit_case {
	std::string name;
	std::string text;
	std::uint64_t bytes;
};

TEST(memory_limit, from_cgroup_v2_memory_max)
{
	// The whole text has to be a number, with at most a line feed after it: "67108864 bytes" gives
	// 0, not 64 MiB.
	const limit_case cases[] = {
	        {"no limit", "max\n", 0},
	        {"the deployment's 64 MiB", "67108864\n", 64 * mib},
	        {"without a line feed", "1073741824", 1024 * mib},
	        {"empty", "", 0},
	        {"garbage", "lots\n", 0},
	        {"a trailing word", "67108864 bytes\n", 0},
	        {"negative", "-1\n", 0},
	};
	for (const limit_case &row : cases) {
		EXPECT_EQ(memory_max_limit(row.text), row.bytes) << row.name;
	}
}

TEST(memory_limit, from_cgroup_v1_limit_in_bytes)
{
	// The first two rows are valid numbers that still mean no limit: 2^63 less one page, of 4096
	// and of 65536 bytes. The last is past 64 bits even unsigned, and must give 0 rather than a
	// wrapped or clamped figure.
	const limit_case cases[] = {
	        {"no limit: the largest page count, in bytes", "9223372036854771712\n", 0},
	        {"no limit on 64 KiB pages", "9223372036854710272\n", 0},
	        {"the deployment's 64 MiB", "67108864\n", 64 * mib},
	        {"empty", "", 0},
	        {"garbage", "unlimited\n", 0},
	        {"past a long long", "99999999999999999999\n", 0},
	};
	for (const limit_case &row : cases) {
		EXPECT_EQ(limit_in_bytes_limit(row.text), row.bytes) << row.name;
	}
}

// An empty `v2` or `v1` means no line named that hierarchy, whereas "/" is a cgroup found at the
// root. Both are strings filled by position, so swapped values would still compile.
struct cgroup_case {
	std::string name;
	std::string text;
	std::string v2;
	std::string v1;
};

TEST(memory_limit, finds_the_memory_cgroups_in_proc_self_cgroup)
{
	// The v2 path comes from the line with no controllers ("0::"), the v1 path from the line whose
	// comma-separated list has "memory" as a whole name.
	const cgroup_case cases[] = {
	        {"cgroup v2 alone", "0::/kubepods/pod1/app\n", "/kubepods/pod1/app", ""},
	        {"v1 beside v2", "9:name=systemd:/\n4:memory:/process_api/55f4\n1:cpu:/\n0::/\n", "/",
	         "/process_api/55f4"},
	        {"v1 with memory among others", "3:memory,hugetlb:/docker/x\n", "", "/docker/x"},
	        {"a name that only starts like it", "5:memory_extra:/no\n", "", ""},
	        {"no memory hierarchy", "2:cpu,cpuacct:/a\n", "", ""},
	};
	for (const cgroup_case &row : cases) {
		const cgroup_paths found = find_cgroups(row.text, "memory");
		EXPECT_EQ(found.v2, row.v2) << row.name;
		EXPECT_EQ(found.v1, row.v1) << row.name;
	}
}

} // namespace
