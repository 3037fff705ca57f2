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

#include "fcgi_client.h"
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

// A greeter request that keeps its connection.
std::string kept_greeting()
{
	return fcgi_client::encode({1, true, {{"SCRIPT_NAME", "/cgi-bin/greeter"}}, ""});
}

long long ms_since(steady_clock::time_point start)
{
	return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
}

} // namespace

// Four of eight workers killed at once, their deaths reaching the
// supervisor in one wake-up: within 2 s it has reaped all four (none left
// a zombie) and runs eight workers, four of them new; then a SIGTERM with
// no request in flight, a kept idle connection in its stop window, stops
// it within 2 s (the stated bound is 1 s). (A
// supervisor that reaped one worker per wake-up left three zombies in
// their slots, started one worker, and took the rest of its grace period
// and more to stop.)
TEST(supervisor_promise, replaces_workers_killed_together_and_then_stops_at_once)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "8"}});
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

	// A kept connection idle between requests gets the 1 s stop window, and
	// holds the stop no longer.
	const int kept = connect_when_listening(where);
	ASSERT_TRUE(fcgi_client::exchange(kept, kept_greeting(), 1, 10000).ended);
	const auto signalled = steady_clock::now();
	EXPECT_EQ(responder.stop(SIGTERM, 2000), 0) << "not stopped within 2 s of SIGTERM";
	::close(kept);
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

// A supervisor killed outright takes its workers with it, gracefully: each
// is told to stop as by SIGTERM, so a kept idle connection is closed within
// the stop window and every worker has exited within 3 s. (Workers left
// running would keep serving, and keep the socket, with no supervisor to
// stop them.)
TEST(supervisor_promise, its_workers_stop_when_it_is_killed)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2"}});
	const int kept = connect_when_listening(where);
	ASSERT_GE(kept, 0);
	ASSERT_TRUE(fcgi_client::exchange(kept, kept_greeting(), 1, 10000).ended);
	ASSERT_TRUE(holds_within([&] { return runs_fresh_workers(responder, 2, {}); }, 10000));
	const std::vector<pid_t> workers = responder.workers();

	ASSERT_EQ(::kill(responder.pid(), SIGKILL), 0);
	EXPECT_EQ(responder.wait_for_exit(), -SIGKILL);
	EXPECT_TRUE(watch_for_close(kept, steady_clock::now() + milliseconds(3000)).has_value())
	        << "a kept connection outlived its supervisor by 3 s";
	::close(kept);
	// Gone, or a zombie its new parent has yet to reap.
	EXPECT_TRUE(holds_within(
	        [&] {
		        return std::ranges::all_of(workers, [](pid_t pid) {
			        const char state = process_state(pid);
			        return state == '\0' || state == 'Z';
		        });
	        },
	        3000))
	        << "a worker still ran 3 s after its supervisor was killed";
}

// A stop signal with a request in flight, begun and stalled, lets it run
// for the 10 s grace period, however long the idle timeout would give it,
// and no longer: the connection closes, and the responder exits 0, 10 s
// after the signal.
TEST(stop_promise, cuts_a_request_in_flight_at_the_grace_period)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1", "--idle-timeout", "60"}});
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	const std::string request = kept_greeting();
	ASSERT_TRUE(send_all(fd, request.substr(0, request.size() - 16)));
	ASSERT_TRUE(peer_read_everything(fd));
	const auto signalled = steady_clock::now();
	ASSERT_EQ(::kill(responder.pid(), SIGTERM), 0);
	const auto closed = watch_for_close(fd, signalled + milliseconds(13000));
	::close(fd);
	ASSERT_TRUE(closed.has_value()) << "a request in flight outlived the grace period by 3 s";
	EXPECT_GE(*closed - signalled, milliseconds(9500)) << "cut before the grace period";
	EXPECT_LE(*closed - signalled, milliseconds(11500)) << "cut long after the grace period";
	EXPECT_EQ(responder.wait_for_exit(3000), 0);
}
