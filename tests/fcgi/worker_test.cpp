// A worker's connections: the same answers as the CGI programs over a socket,
// bad peers cut off, the connection limit, the idle deadline, the close after
// an answer, storms and pipelined requests.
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

// --- Serving -----------------------------------------------------------------

// One responder for the whole differential table, over a Unix socket.
std::string shared_responder_address()
{
	static const scratch_folder folder;
	static const std::string where = "unix:" + folder.path() + "/responder.sock";
	static const std::unique_ptr<responder_process> responder =
	        std::make_unique<responder_process>(responder_process::setup{{"--listen", where}});
	return where;
}

fcgi::reply through_responder_process(const fcgi::request &to_send)
{
	const int fd = connect_when_listening(shared_responder_address());
	if (fd < 0) {
		ADD_FAILURE() << "cannot reach the responder";
		return {};
	}
	fcgi::reply got = fcgi::exchange(fd, fcgi::encode(to_send), to_send.id, answer_timeout_ms);
	::close(fd);
	return got;
}

class same_as_cgi_over_a_socket : public testing::TestWithParam<differential_case> {};

TEST_P(same_as_cgi_over_a_socket, through_a_responder_process)
{
	expect_same_as_cgi(GetParam(), through_responder_process);
}

std::string row_name(const testing::TestParamInfo<differential_case> &row)
{
	return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(fcgi, same_as_cgi_over_a_socket, testing::ValuesIn(differential_cases()), row_name);

struct bad_peer_case {
	std::string name;
	std::string bytes;
};

// A peer that breaks the protocol loses its connection, with one line in the
// log, while a request on another connection, begun before and finished
// after, is answered.
TEST(responder_connections, cut_off_a_bad_peer_and_serve_the_others)
{
	const bad_peer_case cases[] = {
	        {"an HTTP request", "GET /cgi-bin/querycalc?3+4 HTTP/1.1\r\nHost: x\r\n\r\n"},
	        {"a record of version 2",
	         fcgi::record(fcgi::type::begin_request, 1, std::string(8, '\0'), 0, 2)},
	        {"random bytes",
	         std::string("\x01\x01\x00\x01\x00\x08\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
	                     "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8",
	                     24)},
	};
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	std::size_t faults_logged = 0;
	for (const bad_peer_case &row : cases) {
		SCOPED_TRACE(row.name);
		expect_cut_off_while_another_is_served(where, row.bytes);
		++faults_logged;
		EXPECT_EQ(count_lines(responder.log(), "closing a connection: "), faults_logged)
		        << responder.log();
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.problems(), "fcgi-responder["), faults_logged) << responder.log();
}

// At its limit a worker stops accepting: the next connection waits in the
// socket's queue, and is served once a connection closes.
TEST(responder_connections, queue_connections_beyond_the_limit)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1", "--max-connections", "2"}});
	int held[2] = {};
	for (int &fd : held) {
		fd = connect_when_listening(where);
		expect_sum(
		        fcgi::exchange(fd, fcgi::encode(query_request("3+4", true)), 1, answer_timeout_ms));
	}
	const int waiting = connect_when_listening(where);
	ASSERT_GE(waiting, 0);
	ASSERT_TRUE(send_all(waiting, fcgi::encode(query_request())));
	EXPECT_FALSE(readable_within(waiting, 500)) << "served a third connection at a limit of two";

	::close(held[0]);
	expect_sum(fcgi::exchange(waiting, "", 1, answer_timeout_ms));
	::close(waiting);
	// The kept connection still works.
	expect_kept_sum(held[1]);
	::close(held[1]);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

// A connection that says nothing, or begins a request and stalls, is closed
// after the idle timeout; only the stalled request is worth a log line.
TEST(responder_connections, close_silent_and_stalled_connections_after_the_idle_timeout)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1", "--idle-timeout", "1"}});
	const auto opened = std::chrono::steady_clock::now();
	const int silent = connect_when_listening(where);
	const int stalled = connect_when_listening(where);
	const int kept = connect_when_listening(where);
	ASSERT_TRUE(send_all(stalled, fcgi::encode(query_request()).substr(0, 30)));
	expect_kept_sum(kept);

	EXPECT_TRUE(closed_within(silent, 5000));
	EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(900))
	        << "closed before the idle timeout";
	::close(silent);
	expect_closed_by_peer({stalled, kept});
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "did not complete within 1 s"), 1U) << responder.log();
	EXPECT_EQ(count_lines(responder.problems(), "fcgi-responder["), 1U) << responder.log();
}

// A request stalled past the idle timeout gives its parameter budget back as
// its connection closes: a request that arrives right after the close is
// served, not refused for memory the closed connection no longer holds.
// (Given back only when the connection was freed, after the next round of
// events, a request that woke that round got a 503.)
TEST(responder_connections, give_a_timed_out_request_budget_back_at_its_close)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1", "--idle-timeout", "1",
	                              "--max-params-memory", "1048576"}});
	const int stalled = connect_when_listening(where);
	ASSERT_GE(stalled, 0);
	// Nearly the whole budget in one QUERY_STRING, its PARAMS never ended.
	const std::string bytes = fcgi::encode(query_request(padded("3+4", 1040000, ' ')));
	const std::size_t cut = bytes.size() - 2 * fcgi::record(fcgi::type::params, 1, "").size();
	ASSERT_TRUE(send_all(stalled, bytes.substr(0, cut)));
	const int honest = connect_when_listening(where);
	ASSERT_GE(honest, 0);
	// Half the timeout on, a request with short values renews the honest
	// connection's deadline to well past the stalled one's.
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	expect_kept_sum(honest);
	EXPECT_TRUE(closed_within(stalled, 5000));
	::close(stalled);
	// The worker sleeps until this request wakes it: the round right after
	// the close.
	expect_sum(fcgi::exchange(honest, fcgi::encode(query_request(padded("3+4", 10000, ' '))), 1,
	                          answer_timeout_ms));
	::close(honest);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "did not complete within 1 s"), 1U) << responder.log();
	EXPECT_EQ(count_lines(responder.problems(), "fcgi-responder["), 1U) << responder.log();
}

// Each request that ends renews a kept connection's deadline, even one that
// arrives whole in one read, as web servers send them: a connection used
// every half second outlives a 2 s timeout many times over, while one left
// idle beside it is closed no sooner than the timeout after its request.
TEST(responder_connections, renew_the_deadline_with_every_request_on_a_kept_connection)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1", "--idle-timeout", "2"}});
	const int busy = connect_when_listening(where);
	const int idle = connect_when_listening(where);
	expect_kept_sum(idle);
	const auto idle_since = std::chrono::steady_clock::now();
	std::optional<std::chrono::steady_clock::time_point> idle_closed;
	constexpr int uses = 20;
	for (int use = 0; use < uses; ++use) {
		SCOPED_TRACE("use " + std::to_string(use));
		expect_kept_sum(busy);
		const auto next = idle_since + std::chrono::milliseconds(500) * (use + 1);
		if (!idle_closed) {
			idle_closed = watch_for_close(idle, next);
		}
		std::this_thread::sleep_until(next);
	}
	ASSERT_TRUE(idle_closed.has_value()) << "an idle connection outlived 5 times its timeout";
	EXPECT_GE(*idle_closed - idle_since, std::chrono::milliseconds(1500))
	        << "closed before the idle timeout";
	::close(idle);
	expect_kept_sum(busy);
	::close(busy);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

// --- After the answer ------------------------------------------------------------

// Everything `fd` receives until the peer's end (or `timeout_ms`), and how
// it ended: 0 for an orderly end of input, the error otherwise (ECONNRESET
// for a reset, ETIMEDOUT when the time ran out).
std::pair<std::string, int> read_to_end(int fd, int timeout_ms)
{
	std::string got;
	char chunk[4096];
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0 || !readable_within(fd, static_cast<int>(left.count()))) {
			return {got, ETIMEDOUT};
		}
		const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
		if (count <= 0) {
			return {got, count == 0 ? 0 : errno};
		}
		got.append(chunk, static_cast<std::size_t>(count));
	}
}

// A request that ended cleanly (its STDIN read to the end, no KEEP_CONN,
// nothing more sent) is closed as soon as its answer has left, not shut down
// and held for the peer's end: the peer sees the end of the answer without
// closing its own side, and its socket is closed at the other end too, so
// a byte it sends then is refused (EPIPE, on a Unix socket) where a
// lingering responder would still read it.
void expect_closed_at_once(const std::string &where, const fcgi::request &to_send)
{
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_all(fd, fcgi::encode(to_send)));
	const auto [bytes, ending] = read_to_end(fd, answer_timeout_ms);
	EXPECT_EQ(bytes, fcgi::answer(1, sum_answer));
	EXPECT_EQ(ending, 0);
	const char byte = 'x';
	EXPECT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), -1) << "the responder still holds the connection";
	EXPECT_EQ(errno, EPIPE);
	::close(fd);
}

TEST(responder_after_the_answer, closes_a_request_that_ended_cleanly_at_once)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	{
		SCOPED_TRACE("querycalc");
		expect_closed_at_once(where, query_request());
	}
	{
		SCOPED_TRACE("formcalc, with a body");
		fcgi::request form;
		form.params = {{"SCRIPT_NAME", "/cgi-bin/formcalc"}, {"CONTENT_LENGTH", "3"}};
		form.body = "3+4";
		expect_closed_at_once(where, form);
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

// A connection that ends without a clean end: what the peer sends first,
// what it must get back, whole, and what the log says.
struct unclean_end_case {
	const char *name;
	std::string sent;
	std::string answer;
	const char *logged;
};

std::vector<unclean_end_case> unclean_end_cases()
{
	const fcgi::request kept = query_request("3+4", true);
	const std::string begun_params = fcgi::begin_request(1) + fcgi::stream(fcgi::type::params, 1, "");
	return {
	        // The peer sent more after its request, which is left unread.
	        {"input left unread", fcgi::encode(query_request()) + std::string(4096, '\0'),
	         fcgi::answer(1, sum_answer), nullptr},
	        {"an abort", begun_params + fcgi::abort_request(1),
	         fcgi::end_request(1, fcgi::status::request_complete), nullptr},
	        // A role a responder does not play is answered at once, before its
	        // PARAMS and STDIN, which the server still sends.
	        {"an answer before the end of STDIN", fcgi::begin_request(1, fcgi::role::authorizer),
	         fcgi::end_request(1, fcgi::status::unknown_role), nullptr},
	        {"a fault after an answer",
	         fcgi::encode(kept) + fcgi::record(fcgi::type::begin_request, 2, std::string(8, '\0'), 0, 2),
	         fcgi::answer(1, sum_answer), "closing a connection: "},
	};
}

// Where the close could overtake the answer (input left unread, an abort,
// an answer before the end of STDIN, a fault), a peer that goes on sending
// after its answer, 256 KiB of it, still gets the answer whole and then an
// orderly end, never a reset, and its sends all go through: the responder
// shuts down its side and reads what comes until the peer's end. Over TCP,
// where a close with input unread, or input that comes after it, is
// answered with a reset.
void expect_answer_while_sending_on(const std::string &where, const unclean_end_case &row)
{
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(send_all(fd, row.sent));
	// Once the answer is on its way, the peer goes on sending.
	EXPECT_TRUE(readable_within(fd, answer_timeout_ms));
	const std::string more = fcgi::record(fcgi::type::stdin_stream, 1, std::string(16384, 'x'));
	std::size_t sends_through = 0;
	for (int i = 0; i < 16; ++i) {
		sends_through += static_cast<std::size_t>(send_all(fd, more));
	}
	EXPECT_EQ(sends_through, 16U) << "a send after the answer failed: " << std::strerror(errno);
	const auto [bytes, ending] = read_to_end(fd, answer_timeout_ms);
	EXPECT_EQ(bytes, row.answer);
	EXPECT_EQ(ending, 0) << std::strerror(ending);
	::close(fd);
}

TEST(responder_after_the_answer, lingers_where_the_answer_needs_it)
{
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process responder({{"--listen", where, "--workers", "1"}});
	std::size_t faults = 0;
	for (const unclean_end_case &row : unclean_end_cases()) {
		SCOPED_TRACE(row.name);
		expect_answer_while_sending_on(where, row);
		faults += static_cast<std::size_t>(row.logged != nullptr);
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "closing a connection: "), faults) << responder.log();
	EXPECT_EQ(count_lines(responder.problems(), "fcgi-responder["), faults) << responder.log();
}

// How many of `fds` get exactly `answer` and then an orderly end, all
// within the time for one answer: a connection left in the queue costs the
// count, not a wait of its own.
std::size_t count_whole_answers(const std::vector<int> &fds, const std::string &answer)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_timeout_ms);
	return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [&](int fd) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - std::chrono::steady_clock::now());
		const auto [bytes, ending] = read_to_end(fd, std::max(0, static_cast<int>(left.count())));
		return bytes == answer && ending == 0;
	}));
}

// Sends `signal` to every worker of `responder`.
void signal_workers(const responder_process &responder, int signal)
{
	for (const pid_t worker : responder.workers()) {
		EXPECT_EQ(::kill(worker, signal), 0);
	}
}

// A storm of connections, all made and each sending its request while the
// workers are stopped, so that all wait in the queue before any is
// accepted, beside a kept connection whose next request waits too: one
// accept per wake-up still takes them all, every one is answered within
// the usual time for an answer, and the kept connection is served with
// them, not after the queue.
TEST(responder_connections, serve_a_storm_of_connections_made_at_once)
{
	constexpr std::size_t storm = 500;
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2"}});
	const int kept = connect_when_listening(where);
	ASSERT_GE(kept, 0);
	expect_kept_sum(kept);
	signal_workers(responder, SIGSTOP);
	const std::vector<int> fds = connect_and_send(where, storm, fcgi::encode(query_request()));
	ASSERT_TRUE(send_all(kept, fcgi::encode(query_request("3+4", true))));
	signal_workers(responder, SIGCONT);
	ASSERT_EQ(fds.size(), storm);
	expect_sum(fcgi::exchange(kept, "", 1, answer_timeout_ms));
	EXPECT_EQ(count_whole_answers(fds, fcgi::answer(1, sum_answer)), storm);
	close_all(fds);
	::close(kept);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

// A peer that pipelines far more kept requests than the sockets hold answers
// for, while it reads the answers as they come: whenever the answers cannot
// leave, the worker stops taking input, keeps what it read and could not
// take yet, and goes on from there once they can. Every answer arrives
// whole and in order, and the last request, not kept, ends the connection.
// `text`, `count` times over.
std::string repeated(const std::string &text, std::size_t count)
{
	std::string all;
	all.reserve(text.size() * count);
	for (std::size_t i = 0; i < count; ++i) {
		all += text;
	}
	return all;
}

// What a peer that writes `requests` from one thread while it reads from
// another receives until the responder's end, and how that ended.
std::pair<std::string, int> exchange_while_sending(int fd, const std::string &requests, bool &sent)
{
	std::thread sender([fd, &requests, &sent] { sent = send_all(fd, requests); });
	auto received = read_to_end(fd, 60000);
	sender.join();
	return received;
}

TEST(responder_connections, answer_every_request_a_peer_pipelines)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	fcgi::request last;
	last.params = {{"SCRIPT_NAME", "/greeter"}};
	const std::string requests = pipelined_greetings(std::size_t{512} * 1024) + fcgi::encode(last);
	// Kept or not, every request is the same size.
	const std::size_t count = requests.size() / fcgi::encode(last).size();
	const std::string expected = repeated(fcgi::answer(1, html_header + greeting_page), count);
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	bool sent = false;
	const auto [bytes, ending] = exchange_while_sending(fd, requests, sent);
	EXPECT_TRUE(sent);
	EXPECT_EQ(ending, 0) << std::strerror(ending);
	EXPECT_EQ(bytes.size(), expected.size());
	EXPECT_TRUE(bytes == expected) << "an answer arrived changed or out of order";
	::close(fd);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

} // namespace
