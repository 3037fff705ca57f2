// The supervisor's promises held where a fault would break them quietly:
// workers that die together are all replaced at once, and the stop that
// follows is as prompt as ever.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "process_watch.h"
#include "responder_process.h"

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// `count` workers, none of them in `gone` and none a zombie.
bool runs_fresh_workers(const responder_process &responder, std::size_t count, const std::vector<pid_t> &gone)
{
	const std::vector<pid_t> workers = responder.workers();
	return workers.size() == count && std::ranges::none_of(workers, [&](pid_t pid) {
		       return process_state(pid) == 'Z' || std::ranges::find(gone, pid) != gone.end();
	       });
}

// Kills `killed` while the supervisor is held stopped, so that their deaths
// reach it together, as deaths close together do; resumes it once all are
// zombies waiting to be reaped.
void kill_together(const responder_process &responder, const std::vector<pid_t> &killed)
{
	ASSERT_EQ(::kill(responder.pid(), SIGSTOP), 0);
	ASSERT_TRUE(holds_within([&] { return process_state(responder.pid()) == 'T'; }, 10000));
	for (const pid_t pid : killed) {
		ASSERT_EQ(::kill(pid, SIGKILL), 0);
	}
	ASSERT_TRUE(holds_within(
	        [&] {
		        return std::ranges::all_of(killed,
		                                   [](pid_t pid) { return process_state(pid) == 'Z'; });
	        },
	        10000));
	ASSERT_EQ(::kill(responder.pid(), SIGCONT), 0);
}

long long ms_since(steady_clock::time_point start)
{
	return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

} // namespace

// Four of eight workers killed at once, their deaths reaching the
// supervisor in one wake-up: within 2 s it has reaped all four (none left
// a zombie) and runs eight workers, four of them new; then a SIGTERM with
// no request in flight stops it within 2 s (the stated bound is 1 s). (A
// supervisor that reaped one worker per wake-up left three zombies in
// their slots, started one worker, and took the rest of its grace period
// and more to stop.)
TEST(supervisor_promise, replaces_workers_killed_together_and_then_stops_at_once)
{
	const scratch_folder folder;
	responder_process responder(
	        {{"--listen", "unix:" + folder.path() + "/responder.sock", "--workers", "8"}});
	ASSERT_TRUE(holds_within([&] { return runs_fresh_workers(responder, 8, {}); }, 10000));
	const std::vector<pid_t> workers = responder.workers();
	// Past a second old, none dies young: each is replaced at once, not after
	// the back-off a worker that cannot start gets.
	std::this_thread::sleep_for(milliseconds(1100));

	const std::vector<pid_t> killed(workers.begin(), workers.begin() + 4);
	kill_together(responder, killed);
	const auto resumed = steady_clock::now();
	EXPECT_TRUE(holds_within([&] { return runs_fresh_workers(responder, 8, killed); }, 2000))
	        << responder.workers().size() << " workers, zombies or killed ones among them, 2 s on";
	RecordProperty("replaced_ms", static_cast<int>(ms_since(resumed)));

	const auto signalled = steady_clock::now();
	EXPECT_EQ(responder.stop(SIGTERM, 2000), 0) << "not stopped within 2 s of SIGTERM";
	RecordProperty("stop_ms", static_cast<int>(ms_since(signalled)));
	EXPECT_EQ(
	        std::ranges::count_if(
	                killed,
	                [&](pid_t pid) {
		                return responder.log().find(
		                               "worker " + std::to_string(pid) +
		                               " was killed by signal 9 (KILL); starting another at once") !=
		                       std::string::npos;
	                }),
	        4)
	        << responder.log();
}
