// The default worker count's inputs as the kernel writes them: cgroup v2's
// cpu.max, cgroup v1's cfs files and /proc/self/cgroup.
#include <gtest/gtest.h>

#include <string>

#include "limits/cpu_quota.h"

namespace {

// Checks the steps from kernel text to a worker count, each against a table of rows. Two parsers
// turn a quota and its period into whole cores, with 0 for no usable quota; find_cgroups picks the
// group's paths out of the process's cgroup list; workers_for weighs the quota against the cores
// the process may run on. Expectations carry the row's name and don't stop the loop, so one run
// reports every failing row.
struct cpu_max_case {
	std::string name;
	std::string text;
	unsigned cores;
};

TEST(cpu_quota, cores_from_cgroup_v2_cpu_max)
{
	// Cores are quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 25000 / 100000
	// is 0.25 and gives 1. A line with anything after the two numbers counts as no quota, even
	// though both numbers can be read.
	const cpu_max_case cases[] = {
	        {"no quota", "max 100000\n", 0},
	        {"two cores", "200000 100000\n", 2},
	        {"one and a half, rounded up", "150000 100000\n", 2},
	        {"a quarter core is one", "25000 100000\n", 1},
	        {"a long period", "4000000 1000000\n", 4},
	        {"without a line feed", "300000 100000", 3},
	        {"empty", "", 0},
	        {"one number", "100000\n", 0},
	        {"a zero period", "100000 0\n", 0},
	        {"garbage", "lots of cores\n", 0},
	        {"a trailing word", "200000 100000 more\n", 0},
	};
	for (const cpu_max_case &row : cases) {
		EXPECT_EQ(cpu_max_cores(row.text), row.cores) << row.name;
	}
}

// In v1 the quota and the period come from separate files, so either can be missing or malformed
// on its own; a quota of -1 means none is set.
struct cfs_case {
	std::string name;
	std::string quota;
	std::string period;
	unsigned cores;
};

TEST(cpu_quota, cores_from_cgroup_v1_cfs_files)
{
	const cfs_case cases[] = {
	        {"no quota", "-1\n", "100000\n", 0},
	        {"two cores", "200000\n", "100000\n", 2},
	        {"one and a tenth, rounded up", "110000\n", "100000\n", 2},
	        {"a small quota is one core", "1000\n", "100000\n", 1},
	        {"no period file", "200000\n", "", 0},
	        {"no quota file", "", "100000\n", 0},
	        {"not numbers", "x\n", "y\n", 0},
	};
	for (const cfs_case &row : cases) {
		EXPECT_EQ(cfs_cores(row.quota, row.period), row.cores) << row.name;
	}
}

struct cgroup_case {
	std::string name;
	std::string text;
	std::string v2;
	std::string v1;
};

TEST(cpu_quota, finds_the_cpu_cgroups_in_proc_self_cgroup)
{
	// A v1 line counts only if its comma-separated controller list holds the exact name:
	// "cpu,cpuacct" matches, "cpuset" and "cpuacct" alone do not. The path is everything after the
	// second colon, later colons included, and has to start with a slash.
	const cgroup_case cases[] = {
	        {"cgroup v2 alone", "0::/system.slice/fcgi-responder.service\n",
	         "/system.slice/fcgi-responder.service", ""},
	        {"a cgroup namespace's top", "0::/\n", "/", ""},
	        {"v1 and v2 side by side",
	         "12:pids:/a\n5:cpu,cpuacct:/system.slice/x.service\n1:name=systemd:/b\n0::/c\n", "/c",
	         "/system.slice/x.service"},
	        {"v1 with cpu on its own", "3:cpuacct:/wrong\n2:cpu:/right\n", "", "/right"},
	        {"cpuset is not cpu", "4:cpuset:/no\n", "", ""},
	        {"a path with a colon", "0::/pod:1/app\n", "/pod:1/app", ""},
	        {"no line feed at the end", "0::/last", "/last", ""},
	        {"empty", "", "", ""},
	        {"malformed lines", "garbage\n0:/no-second-colon\n0::relative\n", "", ""},
	};
	for (const cgroup_case &row : cases) {
		const cgroup_paths found = find_cgroups(row.text, "cpu");
		EXPECT_EQ(found.v2, row.v2) << row.name;
		EXPECT_EQ(found.v1, row.v1) << row.name;
	}
}

struct workers_case {
	std::string name;
	unsigned affinity;
	unsigned quota;
	unsigned workers;
};

TEST(cpu_quota, starts_the_quota_when_it_is_fewer_than_the_cores)
{
	// The smaller number wins, except that a quota of 0 means no limit: 64 cores with quota 0
	// start 64 workers, not none.
	const workers_case cases[] = {
	        {"no quota", 64, 0, 64},
	        {"a pod limited to two cores of 64", 64, 2, 2},
	        {"a quota above the cores", 2, 8, 2},
	        {"equal", 4, 4, 4},
	        {"one core", 1, 1, 1},
	};
	for (const workers_case &row : cases) {
		EXPECT_EQ(workers_for(row.affinity, row.quota), row.workers) << row.name;
	}
}

} // namespace
