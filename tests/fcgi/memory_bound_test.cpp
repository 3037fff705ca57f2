// The responder's memory bound and the defaults fitted within a cgroup's
// memory limit: the default table (limits from 32 MiB to 1 GiB, 1 to 128
// cores), what was given, and limits too small.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "memory_bound.h"

namespace {

constexpr std::uint64_t one_kib = 1024;
constexpr std::uint64_t one_mib = one_kib * one_kib;

// The bound as docs/responder.md states it, in its own figures: the
// supervisor 1 MiB and its 16 metrics connections, each worker 120 KiB, each
// connection 12 KiB of its own and 100 KiB of the kernel's.
constexpr std::uint64_t documented_kernel_per_connection = 100 * one_kib;
constexpr std::uint64_t documented_supervisor = one_mib + 16 * documented_kernel_per_connection;
constexpr std::uint64_t documented_worker = 120 * one_kib;
constexpr std::uint64_t documented_connection = 12 * one_kib + documented_kernel_per_connection;
constexpr std::size_t default_connections = 1024;
constexpr std::size_t default_params = 64 * one_mib;

std::uint64_t documented_bound(unsigned workers, std::uint64_t connections, std::uint64_t params)
{
	return documented_supervisor + workers * (documented_worker + connections * documented_connection + params);
}

shape_request defaults_on(unsigned cores)
{
	return {{cores, default_connections, default_params}};
}

std::string start_line(const shape_request &request, const fitted_shape &fitted, std::uint64_t limit)
{
	char line[400];
	describe_shape(request, fitted, limit, line, sizeof line);
	return line;
}

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Only what does not fit shrinks, and as little as it must: all the cores
// with every default connection when 1 MiB each leaves room for them;
// workers only when 64 connections each do not fit, and then one more would
// not fit either; connections cut to the most that fit with 1 MiB each; the
// budget the most whole MiB that fits, up to 64 MiB.
void expect_shrunk_only_as_needed(const responder_shape &shape, unsigned cores, std::uint64_t share,
                                  const std::string &row)
{
	const unsigned workers = shape.workers;
	const std::uint64_t connections = shape.max_connections;
	const std::uint64_t params = shape.max_params_memory;
	const bool all_fit = documented_bound(cores, default_connections, one_mib) <= share;
	EXPECT_TRUE(!all_fit || (workers == cores && connections == default_connections)) << row;
	EXPECT_TRUE(workers == cores || (documented_bound(cores, 64, one_mib) > share &&
	                                 documented_bound(workers + 1, 64, one_mib) > share))
	        << row;
	EXPECT_TRUE(connections == default_connections ||
	            documented_bound(workers, connections + 1, one_mib) > share)
	        << row;
	EXPECT_TRUE(params == default_params || documented_bound(workers, connections, params + one_mib) > share)
	        << row;
}

// The start-up line names every figure, the bound and the limit, and says
// which figures were cut to fit.
void expect_line_names_the_figures(const shape_request &request, const fitted_shape &fitted,
                                   std::uint64_t limit, unsigned cores, const std::string &row)
{
	const responder_shape &shape = fitted.shape;
	const std::string line = start_line(request, fitted, limit);
	const std::string named[] = {
	        std::to_string(shape.workers) + (shape.workers == 1 ? " worker (" : " workers ("),
	        ", --max-connections " + std::to_string(shape.max_connections) + " each (",
	        ", --max-params-memory " + std::to_string(shape.max_params_memory) + " bytes each (",
	        "; memory bound " + std::to_string(responder_memory_bound(shape)) + " bytes",
	        "memory limit of " + std::to_string(limit) + " bytes",
	};
	for (const std::string &part : named) {
		EXPECT_TRUE(contains(line, part)) << row << ": " << line << " does not name " << part;
	}
	EXPECT_TRUE(line.starts_with(named[0])) << row << ": " << line;
	EXPECT_EQ(contains(line, "(the default " + std::to_string(cores) + " cut to fit)"), shape.workers < cores)
	        << row << ": " << line;
	EXPECT_EQ(contains(line, "(the default 1024 cut to fit)"), shape.max_connections < default_connections)
	        << row << ": " << line;
}

// One row of the default table: it starts, and fits within 3/4 of the
// limit, by the documented formula, with every figure in its range.
void expect_default_row(std::uint64_t limit_mib, unsigned cores)
{
	const std::uint64_t limit = limit_mib * one_mib;
	const std::string row = std::to_string(limit_mib) + " MiB, " + std::to_string(cores) + " cores";
	const shape_request request = defaults_on(cores);
	const fitted_shape fitted = fit_within(limit, request);
	ASSERT_TRUE(fitted.fits) << row;
	const responder_shape &shape = fitted.shape;
	const std::uint64_t share = limit / 4 * 3;
	const std::uint64_t bound = documented_bound(shape.workers, shape.max_connections, shape.max_params_memory);
	EXPECT_LE(bound, share) << row;
	EXPECT_EQ(responder_memory_bound(shape), bound) << row;
	EXPECT_TRUE(shape.workers >= 1 && shape.workers <= cores) << row << ": " << shape.workers;
	EXPECT_TRUE(shape.max_connections >= 64 && shape.max_connections <= default_connections)
	        << row << ": " << shape.max_connections;
	EXPECT_TRUE(shape.max_params_memory >= one_mib && shape.max_params_memory <= default_params &&
	            shape.max_params_memory % one_mib == 0)
	        << row << ": " << shape.max_params_memory;
	expect_shrunk_only_as_needed(shape, cores, share, row);
	expect_line_names_the_figures(request, fitted, limit, cores, row);
}

// Every limit from 32 MiB to 1 GiB, on every core count from 1 to 128.
TEST(memory_bound, the_defaults_start_and_fit_under_every_limit_and_core_count)
{
	const std::uint64_t limits_mib[] = {32, 40, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024};
	const unsigned core_counts[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128};
	for (const std::uint64_t limit_mib : limits_mib) {
		for (const unsigned cores : core_counts) {
			expect_default_row(limit_mib, cores);
		}
	}
}

struct shape_case {
	std::string name;
	std::uint64_t limit;
	shape_request request;
	responder_shape shape;
	std::string line;
};

void expect_shape(const shape_case &row)
{
	const fitted_shape fitted = fit_within(row.limit, row.request);
	ASSERT_TRUE(fitted.fits) << row.name;
	EXPECT_EQ(fitted.shape.workers, row.shape.workers) << row.name;
	EXPECT_EQ(fitted.shape.max_connections, row.shape.max_connections) << row.name;
	EXPECT_EQ(fitted.shape.max_params_memory, row.shape.max_params_memory) << row.name;
	EXPECT_EQ(start_line(row.request, fitted, row.limit), row.line) << row.name;
}

// Exact shapes and start-up lines, what was given kept as given. In 64 MiB,
// 3/4 is 48 MiB: less the supervisor's 2624 KiB, 46528 KiB for the workers,
// each 120 KiB, 112 KiB a connection and at least 1 MiB of parameters.
TEST(memory_bound, keeps_what_was_given_and_fits_the_rest)
{
	const shape_case cases[] = {
	        {"no limit: the defaults as they are", 0,
	         {{8, 1024, 64 * one_mib}, false, false, false},
	         {8, 1024, 64 * one_mib},
	         "8 workers (the default), --max-connections 1024 each (the default), --max-params-memory 67108864 bytes each (the default); memory bound 1480065024 bytes, no cgroup memory limit"},
	        {"the deployment: 64 MiB, 2 cores", 64 * one_mib,
	         {{2, 1024, 64 * one_mib}, false, false, false},
	         {2, 197, 1 * one_mib},
	         "2 workers (the default), --max-connections 197 each (the default 1024 cut to fit), --max-params-memory 1048576 bytes each (the default 67108864 cut to fit); memory bound 50216960 bytes, within 3/4 of the cgroup's memory limit of 67108864 bytes"},
	        {"64 MiB, 128 cores: workers go once 64 connections each do not fit", 64 * one_mib,
	         {{128, 1024, 64 * one_mib}, false, false, false},
	         {5, 72, 1 * one_mib},
	         "5 workers (the default 128 cut to fit), --max-connections 72 each (the default 1024 cut to fit), --max-params-memory 1048576 bytes each (the default 67108864 cut to fit); memory bound 49831936 bytes, within 3/4 of the cgroup's memory limit of 67108864 bytes"},
	        {"given workers stay; connections shrink", 64 * one_mib,
	         {{4, 1024, 64 * one_mib}, true, false, false},
	         {4, 93, 1 * one_mib},
	         "4 workers (as given), --max-connections 93 each (the default 1024 cut to fit), --max-params-memory 1048576 bytes each (the default 67108864 cut to fit); memory bound 50036736 bytes, within 3/4 of the cgroup's memory limit of 67108864 bytes"},
	        {"given connections stay; workers shrink", 64 * one_mib,
	         {{8, 300, 64 * one_mib}, false, true, false},
	         {1, 300, 12 * one_mib},
	         "1 worker (the default 8 cut to fit), --max-connections 300 each (as given), --max-params-memory 12582912 bytes each (the default 67108864 cut to fit); memory bound 49799168 bytes, within 3/4 of the cgroup's memory limit of 67108864 bytes"},
	        {"a given budget stays; the counts shrink for it", 64 * one_mib,
	         {{2, 1024, 16 * one_mib}, false, false, true},
	         {1, 268, 16 * one_mib},
	         "1 worker (the default 2 cut to fit), --max-connections 268 each (the default 1024 cut to fit), --max-params-memory 16777216 bytes each (as given); memory bound 50323456 bytes, within 3/4 of the cgroup's memory limit of 67108864 bytes"},
	        {"all given and fitting", 64 * one_mib,
	         {{2, 100, 4 * one_mib}, true, true, true},
	         {2, 100, 4 * one_mib},
	         "2 workers (as given), --max-connections 100 each (as given), --max-params-memory 4194304 bytes each (as given); memory bound 34258944 bytes, within 3/4 of the cgroup's memory limit of 67108864 bytes"},
	        {"1 GiB on 6 cores keeps the counts and cuts the budget", 1024 * one_mib,
	         {{6, 1024, 64 * one_mib}, false, false, false},
	         {6, 1024, 15 * one_mib},
	         "6 workers (the default), --max-connections 1024 each (the default), --max-params-memory 15728640 bytes each (the default 67108864 cut to fit); memory bound 802439168 bytes, within 3/4 of the cgroup's memory limit of 1073741824 bytes"},
	};
	for (const shape_case &row : cases) {
		expect_shape(row);
	}
}

struct misfit_case {
	std::string name;
	std::uint64_t limit;
	shape_request request;
	std::string error;
};

// A limit too small for what was given, or for the least the responder
// runs with, is refused, naming the least shape, its bound and what was
// given.
TEST(memory_bound, refuses_a_limit_too_small_for_what_was_given)
{
	const misfit_case cases[] = {
	        {"too small for even the least", 8 * one_mib, defaults_on(4),
	         "the cgroup's memory limit of 8388608 bytes is too small: 1 worker with 64 connections and "
	         "1048576 bytes of parameters, the least the responder runs with, needs 11198464 bytes, "
	         "more than 3/4 of it; give a larger limit"},
	        {"given workers that cannot fit", 16 * one_mib, {{2, 1024, 64 * one_mib}, true},
	         "the cgroup's memory limit of 16777216 bytes is too small: 2 workers with 64 connections "
	         "and 1048576 bytes of parameters each, the least with --workers as given, need 19709952 "
	         "bytes, more than 3/4 of it; give less, or a larger limit"},
	        {"given connections that cannot fit", 64 * one_mib, {{2, 1024, 64 * one_mib}, false, true},
	         "the cgroup's memory limit of 67108864 bytes is too small: 1 worker with 1024 connections "
	         "and 1048576 bytes of parameters, the least with --max-connections as given, needs "
	         "121298944 bytes, more than 3/4 of it; give less, or a larger limit"},
	        {"a given budget that cannot fit", 64 * one_mib, {{1, 1024, 60 * one_mib}, true, true, true},
	         "the cgroup's memory limit of 67108864 bytes is too small: 1 worker with 1024 connections "
	         "and 62914560 bytes of parameters, the least with --workers, --max-connections, "
	         "--max-params-memory as given, needs 183164928 bytes, more than 3/4 of it; give less, or "
	         "a larger limit"},
	};
	for (const misfit_case &row : cases) {
		const fitted_shape fitted = fit_within(row.limit, row.request);
		EXPECT_FALSE(fitted.fits) << row.name;
		char error[400];
		describe_misfit(row.request, fitted, row.limit, error, sizeof error);
		EXPECT_EQ(std::string(error), row.error) << row.name;
	}
}

} // namespace
