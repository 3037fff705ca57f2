// The default --max-params-memory's inputs as the kernel writes them:
// cgroup v2's memory.max, cgroup v1's memory.limit_in_bytes and
// /proc/self/cgroup, and the budget that keeps the responder within the
// share of a limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cgroup_tree.h"
#include "memory_limit.h"

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

struct limit_case {
	std::string name;
	std::string text;
	std::uint64_t bytes;
};

TEST(memory_limit, from_cgroup_v2_memory_max)
{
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

struct cgroup_case {
	std::string name;
	std::string text;
	std::string v2;
	std::string v1;
};

TEST(memory_limit, finds_the_memory_cgroups_in_proc_self_cgroup)
{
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

struct budget_case {
	std::string name;
	std::uint64_t limit;
	unsigned workers;
	std::size_t max_connections;
	std::size_t budget;
};

TEST(memory_limit, budget_keeps_the_responder_within_three_quarters_of_the_limit)
{
	constexpr std::size_t most = 64 * mib;
	const budget_case cases[] = {
	        {"no limit", 0, 2, 1024, most},
	        // 48 MiB - 1 MiB - 2 x (120 KiB + 12 MiB) leaves 22.77 MiB.
	        {"the deployment: 64 MiB, 2 workers", 64 * mib, 2, 1024, 11 * mib},
	        {"one worker in 64 MiB", 64 * mib, 1, 1024, 34 * mib},
	        {"a large limit keeps the default", 4096 * mib, 2, 1024, most},
	        {"fewer connections leave more", 64 * mib, 2, 64, 22 * mib},
	        {"too small for the connections", 32 * mib, 2, 1024, 0},
	        {"too small for the supervisor", mib, 1, 1, 0},
	        {"many workers", 256 * mib, 16, 1024, 0},
	};
	for (const budget_case &row : cases) {
		const std::size_t budget =
		        params_memory_within(row.limit, row.workers, row.max_connections, most);
		EXPECT_EQ(budget, row.budget) << row.name;
		if (row.limit != 0 && budget != 0) {
			const std::uint64_t worst =
			        supervisor_memory +
			        row.workers * (worker_resting_memory +
			                       row.max_connections * connection_memory + budget);
			EXPECT_LE(worst, row.limit / 4 * 3) << row.name;
		}
	}
}

} // namespace
