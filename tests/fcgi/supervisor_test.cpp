// The supervisor: the stop, each signal's effect, and workers replaced when
// they die.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cgi_response.h"
#include "differential_table.h"
#include "fcgi_client.h"
#include "responder_process.h"

#include "responder_checks.h"

namespace fcgi = fcgi_client;

namespace {

// Kills the one worker of `responder` with SIGKILL, `deaths` times, each
// time as soon as its replacement runs: after one request when `where` is
// given, before any otherwise. Returns once the last replacement runs.
void kill_workers_one_by_one(const responder_process &responder, std::size_t deaths,
                             const std::string &where = "")
{
	std::vector<pid_t> killed;
	for (std::size_t death = 0; death <= deaths; ++death) {
		const std::vector<pid_t> workers = wait_for_workers(responder, 1, killed);
		ASSERT_EQ(workers.size(), 1U);
		if (death == deaths) {
			return;
		}
		if (!where.empty()) {
			expect_sum(ask_sum(where));
		}
		ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
		killed.push_back(workers[0]);
	}
}

// --- Stopping and restarting -------------------------------------------------

// SIGTERM while a request's body is still arriving: the request completes,
// no new connection is taken, and the responder exits 0.
TEST(responder_stops, after_the_request_in_flight_on_sigterm)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2"}});
	fcgi::request upload;
	upload.params = {{"SCRIPT_NAME", "/cgi-bin/formcalc"}, {"CONTENT_LENGTH", "100000"}};
	upload.body = "3+4\n" + std::string(100000 - 4, 'x');
	const std::string bytes = fcgi::encode(upload);
	const std::size_t half = bytes.size() / 2;

	const int fd = connect_when_listening(where);
	ASSERT_TRUE(send_all(fd, bytes.substr(0, half)));
	// The worker has read the first half: the request has begun.
	ASSERT_TRUE(peer_read_everything(fd));
	ASSERT_EQ(::kill(responder.pid(), SIGTERM), 0);
	EXPECT_TRUE(refused_within(folder.path() + "/responder.sock", 5000))
	        << "still accepting after SIGTERM";
	EXPECT_TRUE(responder.running());

	const fcgi::reply got = fcgi::exchange(fd, bytes.substr(half), 1, answer_timeout_ms);
	EXPECT_TRUE(got.ended);
	EXPECT_EQ(got.protocol_status, fcgi::status::request_complete);
	EXPECT_EQ(got.out, sum_answer);
	EXPECT_TRUE(closed_within(fd, answer_timeout_ms));
	::close(fd);
	EXPECT_EQ(responder.wait_for_exit(), 0);
	EXPECT_EQ(responder.problems(), "");
}

TEST(responder_stops, closing_idle_connections_at_once)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	const int kept = connect_when_listening(where);
	expect_kept_sum(kept);
	const int silent = connect_when_listening(where);
	ASSERT_GE(silent, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_EQ(::kill(responder.pid(), SIGINT), 0);
	EXPECT_TRUE(closed_within(kept, 5000));
	EXPECT_TRUE(closed_within(silent, 5000));
	::close(kept);
	::close(silent);
	EXPECT_EQ(responder.wait_for_exit(5000), 0);
	EXPECT_EQ(responder.problems(), "");
}

// What a connection is doing when the stop signal comes.
enum class state_at_stop {
	// Accepted, nothing sent yet.
	silent,
	// The first record of a request (BEGIN_REQUEST) read, the rest not sent.
	first_record_in,
	// A kept connection that served a request and waits for the next.
	kept_idle,
	// Answered with KEEP_CONN clear; the peer read it and never closes.
	answered_not_closed,
};

struct stop_case {
	std::string name;
	state_at_stop state;
	// When the rest of a request (or a whole one) is sent after the
	// signal, in ms; -1 for never.
	int request_after_ms;
	bool answered;
	// When the responder closes the connection, in ms after the signal
	// (-1: not checked).
	int closed_after_ms_at_least;
	int closed_after_ms_at_most;
	// The whole stop, signal to exit, takes no longer.
	int stop_ms_at_most;
};

// Returns once the connections made to `where` so far have been accepted:
// a worker accepts in the order they arrive, so once one made after them
// has been answered, they have.
void wait_until_accepted(const std::string &where)
{
	expect_sum(ask_sum(where));
}

// Brings the connection `fd` to `state`; returns what is left to send of
// `request`.
std::string bring_to(state_at_stop state, int fd, const std::string &where, const std::string &request)
{
	switch (state) {
	case state_at_stop::silent:
		wait_until_accepted(where);
		break;
	case state_at_stop::first_record_in:
		// BEGIN_REQUEST is the first 16 bytes.
		EXPECT_TRUE(send_all(fd, request.substr(0, 16)));
		EXPECT_TRUE(peer_read_everything(fd));
		return request.substr(16);
	case state_at_stop::kept_idle:
		expect_kept_sum(fd);
		break;
	case state_at_stop::answered_not_closed:
		expect_sum(fcgi::exchange(fd, fcgi::encode(query_request()), 1, answer_timeout_ms));
		break;
	}
	return request;
}

// When the responder closes `fd`, against `row`'s bounds.
void expect_closed_in_time(const stop_case &row, int fd, std::chrono::steady_clock::time_point signalled)
{
	const std::optional<std::chrono::steady_clock::time_point> closed =
	        watch_for_close(fd, signalled + std::chrono::milliseconds(5000));
	ASSERT_TRUE(closed.has_value()) << "still open 5 s after the signal";
	const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*closed - signalled);
	EXPECT_GE(after.count(), row.closed_after_ms_at_least) << "closed too soon";
	EXPECT_LE(after.count(), row.closed_after_ms_at_most) << "closed too late";
}

// Sends `rest` on `fd` when `row` says, and checks whether it is answered.
void expect_request_after_signal(const stop_case &row, int fd, const std::string &rest,
                                 std::chrono::steady_clock::time_point signalled)
{
	std::this_thread::sleep_until(signalled + std::chrono::milliseconds(row.request_after_ms));
	const fcgi::reply got = fcgi::exchange(fd, rest, 1, answer_timeout_ms);
	if (row.answered) {
		expect_sum(got);
	} else {
		EXPECT_FALSE(got.ended) << "answered after the stop";
	}
}

// Sets a connection to `row`'s state with one worker, sends SIGTERM and
// checks what happens to the connection and how long the stop takes.
void expect_stop_effect(const stop_case &row)
{
	using clock = std::chrono::steady_clock;
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	const std::string rest = bring_to(row.state, fd, where, fcgi::encode(query_request("3+4", true)));

	const auto signalled = clock::now();
	ASSERT_EQ(::kill(responder.pid(), SIGTERM), 0);
	if (row.request_after_ms >= 0) {
		expect_request_after_signal(row, fd, rest, signalled);
	}
	if (row.closed_after_ms_at_most >= 0) {
		expect_closed_in_time(row, fd, signalled);
	}
	EXPECT_EQ(responder.wait_for_exit(), 0);
	const auto stop_ms =
	        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - signalled).count();
	EXPECT_LE(stop_ms, row.stop_ms_at_most) << "the stop took too long";
	::close(fd);
	EXPECT_EQ(responder.problems(), "");
}

// On SIGTERM a connection with no request in flight, fresh or kept, gets a
// 1 s window for one more (a web server connects, then writes, and nginx
// sends again neither a request that failed on a fresh connection nor a
// POST that failed on a kept one): answered, then closed; closed when the
// window ends if none comes. A begun request is finished within the grace
// period; and a peer that says nothing, or never closes an answered
// connection, holds the stop no longer than the window. The bounds are
// generous, far from the 10 s grace period and the 5 s linger the window
// cuts short.
TEST(responder_stops, by_the_state_of_each_connection)
{
	const stop_case cases[] = {
	        {"accepted and silent, then a request 0.3 s later", state_at_stop::silent, 300, true, 250,
	         900, 3500},
	        {"first record in, the rest 1.5 s later", state_at_stop::first_record_in, 1500, true, -1, -1,
	         5000},
	        {"kept and idle, then a request 0.3 s later", state_at_stop::kept_idle, 300, true, 250, 900,
	         3500},
	        {"kept and idle past the window", state_at_stop::kept_idle, -1, false, 900, 3500, 3500},
	        {"accepted and silent past the window", state_at_stop::silent, -1, false, 900, 3500, 3500},
	        {"answered, its peer never closes", state_at_stop::answered_not_closed, -1, false, -1, -1,
	         3500},
	};
	for (const stop_case &row : cases) {
		SCOPED_TRACE(row.name);
		expect_stop_effect(row);
	}
}

// Requests that reach a worker together with SIGTERM, unread yet: one on a
// kept connection is a request in flight, not an idle connection, and is
// answered; a connection still in the listening socket is not accepted in
// the round that reads the signal, and waits there for the next instance
// (systemd keeps the socket across a restart, as the test does here). The
// worker is held stopped while they and the SIGTERM arrive, so it meets
// them all at once, as a busy worker can under a server that writes its
// request at once (nginx, which retries a kept connection that fails, but
// not a fresh one).
TEST(responder_stops, answering_requests_that_arrive_with_sigterm)
{
	int port = 0;
	const int listener = listen_on_free_port(port);
	ASSERT_GE(listener, 0);
	responder_process::setup how{{"--workers", "1"}};
	how.systemd_socket = listener;
	std::optional<responder_process> responder(std::in_place, how);
	const std::string where = "127.0.0.1:" + std::to_string(port);
	const std::vector<pid_t> workers = wait_for_workers(*responder, 1);
	ASSERT_EQ(workers.size(), 1U);
	const int kept = connect_when_listening(where);
	expect_kept_sum(kept);

	ASSERT_EQ(::kill(workers[0], SIGSTOP), 0);
	ASSERT_EQ(wait_for_status_field(workers[0], "State", "T (stopped)"), "T (stopped)");
	const int fresh = connect_tcp("127.0.0.1", port);
	ASSERT_GE(fresh, 0);
	ASSERT_TRUE(send_all(fresh, fcgi::encode(query_request())));
	ASSERT_TRUE(send_all(kept, fcgi::encode(query_request("3+4", true))));
	ASSERT_EQ(::kill(responder->pid(), SIGTERM), 0);
	// The supervisor has passed it on: SIGTERM alone waits (the mask's bit 15).
	ASSERT_EQ(wait_for_status_field(workers[0], "ShdPnd", "0000000000004000"), "0000000000004000");
	ASSERT_EQ(::kill(workers[0], SIGCONT), 0);

	expect_sum(fcgi::exchange(kept, "", 1, answer_timeout_ms));
	::close(kept);
	EXPECT_EQ(responder->wait_for_exit(), 0);
	EXPECT_EQ(responder->problems(), "");
	EXPECT_FALSE(readable_within(fresh, 0)) << "the stopped instance touched a connection it never took";

	// The next instance on the same socket answers the waiting connection.
	responder.emplace(how);
	expect_sum(fcgi::exchange(fresh, "", 1, answer_timeout_ms));
	::close(fresh);
	EXPECT_EQ(responder->stop(SIGTERM), 0);
	EXPECT_EQ(responder->problems(), "");
	::close(listener);
}

enum class sent_to { supervisor, every_process, process_group };

struct signal_case {
	int signal;
	sent_to target;
	// Stops with exit status 0, or changes nothing.
	bool stops;
};

void send_signal(const responder_process &responder, const signal_case &row)
{
	if (row.target == sent_to::process_group) {
		// As systemd's control-group kill, or a terminal's Ctrl-C, sends it.
		ASSERT_EQ(::kill(-responder.pid(), row.signal), 0);
		return;
	}
	ASSERT_EQ(::kill(responder.pid(), row.signal), 0);
	if (row.target == sent_to::every_process) {
		for (const pid_t worker : responder.workers()) {
			ASSERT_EQ(::kill(worker, row.signal), 0);
		}
	}
}

// After a stop signal: the kept connection closed, exit status 0.
void expect_stopped(responder_process &responder, int kept)
{
	EXPECT_TRUE(closed_within(kept, answer_timeout_ms));
	EXPECT_EQ(responder.wait_for_exit(), 0);
}

// After any other signal: the kept connection and a new one served, by the
// same workers.
void expect_unchanged(responder_process &responder, int kept, const std::string &where,
                      const std::vector<pid_t> &workers)
{
	expect_kept_sum(kept);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.workers(), workers);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
}

void expect_signal_effect(const signal_case &row)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2"}});
	const int kept = connect_when_listening(where);
	ASSERT_GE(kept, 0);
	expect_kept_sum(kept);
	const std::vector<pid_t> workers = wait_for_workers(responder, 2);
	ASSERT_EQ(workers.size(), 2U);
	send_signal(responder, row);
	if (row.stops) {
		expect_stopped(responder, kept);
	} else {
		expect_unchanged(responder, kept, where, workers);
	}
	::close(kept);
	EXPECT_EQ(responder.problems(), "");
}

// What each signal a process manager or a terminal may send does: the stop
// signals stop it gracefully, to the supervisor or to the whole group; the
// ones asking for a reload or a log reopen, and the rest, change nothing.
TEST(responder_signals, each_has_its_stated_effect)
{
	const signal_case cases[] = {
	        {SIGTERM, sent_to::supervisor, true},     {SIGINT, sent_to::supervisor, true},
	        {SIGQUIT, sent_to::supervisor, true},     {SIGTERM, sent_to::process_group, true},
	        {SIGINT, sent_to::process_group, true},   {SIGQUIT, sent_to::process_group, true},
	        {SIGHUP, sent_to::every_process, false},  {SIGUSR1, sent_to::every_process, false},
	        {SIGUSR2, sent_to::every_process, false}, {SIGWINCH, sent_to::every_process, false},
	        {SIGALRM, sent_to::every_process, false}, {SIGPIPE, sent_to::every_process, false},
	        {SIGCHLD, sent_to::every_process, false}, {SIGCONT, sent_to::every_process, false},
	        {SIGUSR1, sent_to::process_group, false}, {SIGHUP, sent_to::process_group, false},
	};
	for (const signal_case &row : cases) {
		SCOPED_TRACE(std::string(::sigabbrev_np(row.signal)) +
		             (row.target == sent_to::supervisor      ? " to the supervisor"
		              : row.target == sent_to::every_process ? " to every process"
		                                                     : " to the process group"));
		expect_signal_effect(row);
	}
}

TEST(responder_supervisor, starts_another_worker_when_one_dies)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2"}});
	const std::vector<pid_t> first = wait_for_workers(responder, 2);
	ASSERT_EQ(first.size(), 2U);
	ASSERT_EQ(::kill(first[0], SIGKILL), 0);
	const std::vector<pid_t> second = wait_for_workers(responder, 2, {first[0]});
	ASSERT_EQ(second.size(), 2U);
	EXPECT_EQ(std::find(second.begin(), second.end(), first[0]), second.end());
	for (int i = 0; i < 4; ++i) {
		expect_sum(ask_sum(where));
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "was killed by signal 9 (KILL); starting another"), 1U)
	        << responder.log();
}

// A worker killed after it took a connection, however soon after its start,
// is replaced at once: what killed it may be a peer's doing, and one peer
// must not be able to keep every worker slot waiting to restart.
TEST(responder_supervisor, replaces_at_once_a_worker_that_died_after_taking_a_connection)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	constexpr std::size_t deaths = 4;
	kill_workers_one_by_one(responder, deaths, where);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "was killed by signal 9 (KILL); starting another at once"),
	          deaths)
	        << responder.log();
	EXPECT_EQ(count_lines(responder.problems(), "fcgi-responder["), deaths) << responder.log();
}

// A worker that dies young before taking any connection, as one that cannot
// start would, is replaced after a delay that doubles with each such death.
TEST(responder_supervisor, backs_off_from_workers_that_die_before_taking_a_connection)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	kill_workers_one_by_one(responder, 3);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	for (const char *delay : {"in 100 ms", "in 200 ms", "in 400 ms"}) {
		EXPECT_EQ(count_lines(responder.log(), std::string("starting another ") + delay), 1U)
		        << responder.log();
	}
}

} // namespace
