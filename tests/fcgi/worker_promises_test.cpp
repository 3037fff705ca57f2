// The responder's limits held where a fault would break them quietly: the
// idle deadline against a peer that trickles after its first answer, a
// worker at its connection limit that must sleep, the parameter budget at
// a value of whole pages, and each numeric flag's own range.
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cgi_response.h"
#include "fcgi_client.h"
#include "process_watch.h"
#include "responder_process.h"

namespace fcgi = fcgi_client;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr const char *sum_answer = "content-type:text/html\n\n7.000000";
constexpr int answer_timeout_ms = 10000;

fcgi::request query_request(const std::string &query = "3+4", bool keep_conn = false)
{
	fcgi::request to_send;
	to_send.keep_conn = keep_conn;
	to_send.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"QUERY_STRING", query}};
	return to_send;
}

void expect_answer(const fcgi::reply &got, const std::string &out)
{
	EXPECT_TRUE(got.ended);
	EXPECT_EQ(got.protocol_status, fcgi::status::request_complete);
	EXPECT_EQ(got.out, out);
}

void expect_kept_sum(int fd)
{
	expect_answer(fcgi::exchange(fd, fcgi::encode(query_request("3+4", true)), 1, answer_timeout_ms),
	              sum_answer);
}

// The one worker of `responder`, once it runs.
pid_t only_worker(const responder_process &responder)
{
	std::vector<pid_t> workers;
	(void)holds_within(
	        [&] {
		        workers = responder.workers();
		        return workers.size() == 1;
	        },
	        10000);
	return workers.size() == 1 ? workers[0] : -1;
}

std::size_t count_lines(const std::string &text, const std::string &containing)
{
	std::size_t count = 0;
	for (std::size_t at = text.find(containing); at != std::string::npos;
	     at = text.find(containing, at + 1)) {
		++count;
	}
	return count;
}

// Connects to the Unix socket at `path` once the responder listens there;
// -1 when it has exited instead.
int connect_unless_exited(responder_process &responder, const std::string &path)
{
	int fd = -1;
	(void)holds_within(
	        [&] {
		        fd = connect_unix(path);
		        return fd >= 0 || !responder.running();
	        },
	        15000);
	return fd;
}

// Sends the rest of `request` on `fd`, from `sent` on, a byte every 100 ms,
// until the responder closes the connection or `until`: when it closed.
std::optional<steady_clock::time_point> trickle(int fd, const std::string &request, std::size_t sent,
                                                steady_clock::time_point until)
{
	for (; sent < request.size() && steady_clock::now() < until; ++sent) {
		if (const auto closed = watch_for_close(fd, steady_clock::now() + milliseconds(100))) {
			return closed;
		}
		(void)send_all(fd, request.substr(sent, 1));
	}
	return std::nullopt;
}

// Sends a byte on `fd` every 100 ms until a send fails, the peer having
// closed, or `until`: when it failed. (A peer that shut down its side
// shows its close no other way over a Unix socket.)
std::optional<steady_clock::time_point> sends_refused(int fd, steady_clock::time_point until)
{
	while (steady_clock::now() < until) {
		std::this_thread::sleep_for(milliseconds(100));
		if (!send_all(fd, std::string(1, '\0'))) {
			return steady_clock::now();
		}
	}
	return std::nullopt;
}

// The CPU time `pid` uses over the next second, in ms.
long long cpu_over_a_second(pid_t pid)
{
	const long long before = cpu_time_ms(pid);
	std::this_thread::sleep_for(milliseconds(1000));
	return cpu_time_ms(pid) - before;
}

// Opens `count` connections to `where`, each sending `bytes`; returns them
// once the worker has read everything they sent.
std::vector<int> connect_and_send(const std::string &where, std::size_t count, const std::string &bytes)
{
	std::vector<int> fds;
	for (std::size_t i = 0; i < count; ++i) {
		const int fd = connect_when_listening(where);
		if (fd < 0) {
			break;
		}
		fds.push_back(fd);
		EXPECT_TRUE(send_all(fd, bytes));
	}
	for (const int fd : fds) {
		EXPECT_TRUE(peer_read_everything(fd));
	}
	return fds;
}

// The requests the log's lines say were refused for memory, added up.
std::size_t refusals_logged(const std::string &log)
{
	std::size_t refused = 0;
	for (std::size_t at = log.find("]: refused "); at != std::string::npos;
	     at = log.find("]: refused ", at + 1)) {
		refused += std::stoul(log.substr(at + std::string("]: refused ").size()));
	}
	return refused;
}

} // namespace

// A kept connection that has had its answer and then trickles its next
// request, a byte every 100 ms, gets the idle timeout from that answer and
// no more: the bytes renew nothing, only a request that ends does. (When
// the worker forgot which requests it had already renewed the deadline
// for, every byte after the first answer renewed it, and the peer held its
// connection, and the worker's time, as long as it kept trickling.)
TEST(idle_timeout_promise, closes_a_trickling_kept_connection_a_timeout_after_its_answer)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1", "--idle-timeout", "1"}});
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	expect_kept_sum(fd);
	const auto answered = steady_clock::now();
	// The next request begins whole, so it is in flight; then its PARAMS
	// arrive a byte at a time.
	const std::string next = fcgi::encode(query_request("3+4", true));
	ASSERT_TRUE(send_all(fd, next.substr(0, 16)));
	const std::optional<steady_clock::time_point> closed =
	        trickle(fd, next, 16, answered + milliseconds(4000));
	::close(fd);
	ASSERT_TRUE(closed.has_value()) << "a trickling peer outlived 4 times its idle timeout";
	EXPECT_GE(*closed - answered, milliseconds(900)) << "closed before the idle timeout";
	EXPECT_LE(*closed - answered, milliseconds(2500)) << "closed long after the idle timeout";
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "did not complete within 1 s"), 1U) << responder.log();
	EXPECT_EQ(count_lines(responder.problems(), "fcgi-responder["), 1U) << responder.log();
}

// A worker holding exactly --max-connections, with another connection
// waiting in the queue, stops watching the listener: over a second it uses
// next to no CPU, and counts reaching the limit once, not once per wake-up.
// When the waiting connection gets in, the limit is reached, and counted,
// again. (With the pause one connection late, the worker woke for the
// queued connection without end: a core's worth of CPU and millions of
// counts a second.)
TEST(connection_limit_promise, a_worker_at_its_limit_sleeps_while_connections_queue)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	const std::string metrics = "unix:" + folder.path() + "/metrics.sock";
	responder_process responder({{"--listen", where, "--metrics-listen", metrics, "--workers", "1",
	                              "--max-connections", "2"}});
	const int first = connect_when_listening(where);
	const int second = connect_when_listening(where);
	expect_kept_sum(first);
	expect_kept_sum(second);
	const int waiting = connect_when_listening(where);
	ASSERT_TRUE(send_all(waiting, fcgi::encode(query_request())));
	const pid_t worker = only_worker(responder);
	ASSERT_GT(worker, 0);

	EXPECT_LT(cpu_over_a_second(worker), 100) << "ms of CPU in a second at the limit";
	const std::string limit_reached = "fcgi_responder_connection_limit_reached_total";
	EXPECT_EQ(sample_value(metrics_text(metrics), limit_reached), 1);

	::close(first);
	expect_answer(fcgi::exchange(waiting, "", 1, answer_timeout_ms), sum_answer);
	EXPECT_EQ(sample_value(metrics_text(metrics), limit_reached), 2);
	::close(waiting);
	::close(second);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

// A QUERY_STRING of exactly one page takes a mapping of two, for the NUL
// that ends it, and the budget counts both: 128 such values stalled fill a
// 1 MiB budget exactly, so three more are refused with 503 once their
// bodies end (logged in at most a line a second: two lines at most), while
// the last of the 128 is still answered once it ends its PARAMS. (Counted
// without its NUL, each value cost one page, and the values the worker
// held passed the budget by half again.)
TEST(params_budget_promise, counts_a_value_of_whole_pages_with_its_nul)
{
	const auto page = static_cast<std::size_t>(::getpagesize());
	constexpr std::size_t budget = std::size_t{1} << 20;
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder(
	        {{"--listen", where, "--workers", "1", "--max-params-memory", std::to_string(budget)}});
	const std::string bytes = fcgi::encode(query_request(padded("3+4", page, ' ')));
	// Everything up to the empty PARAMS record that would end the stream.
	const std::size_t cut = bytes.size() - 2 * fcgi::record(fcgi::type::params, 1, "").size();
	const std::vector<int> stalled = connect_and_send(where, budget / (2 * page), bytes.substr(0, cut));
	ASSERT_EQ(stalled.size(), budget / (2 * page));
	for (int more = 0; more < 3; ++more) {
		const int fd = connect_when_listening(where);
		expect_answer(fcgi::exchange(fd, bytes, 1, answer_timeout_ms),
		              "Status: 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: "
		              "text/plain\r\n\r\ntoo many request parameters in flight; try again\n");
		::close(fd);
	}
	expect_answer(fcgi::exchange(stalled.back(), bytes.substr(cut), 1, answer_timeout_ms), sum_answer);
	for (const int fd : stalled) {
		::close(fd);
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	const std::string log = responder.problems();
	EXPECT_EQ(refusals_logged(log), 3U) << log;
	EXPECT_LE(count_lines(log, "]: refused "), 2U) << log;
	EXPECT_EQ(count_lines(log, "fcgi-responder["),
	          count_lines(log, "whose parameters would pass --max-params-memory (1048576 bytes)"))
	        << log;
}

namespace {

struct flag_case {
	std::string flag;
	std::string value;
	// Started, or refused with exit status 2.
	bool starts;
	// Found in the start-up line when it starts, on standard error when not.
	std::string says;
};

void expect_refused(const flag_case &row, responder_process &responder)
{
	EXPECT_EQ(responder.wait_for_exit(), 2);
	EXPECT_NE(responder.log().find(row.says), std::string::npos) << responder.log();
	EXPECT_EQ(responder.output(), "");
}

// Serving, then stopped, with the start-up line naming what `row` says.
void expect_started(const flag_case &row, responder_process &responder, const std::string &path)
{
	const int fd = connect_unless_exited(responder, path);
	ASSERT_GE(fd, 0) << responder.log();
	expect_answer(fcgi::exchange(fd, fcgi::encode(query_request()), 1, answer_timeout_ms), sum_answer);
	::close(fd);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	const std::string log = responder.log();
	EXPECT_EQ(log.rfind("<6>started ", 0), 0U) << log;
	EXPECT_NE(log.substr(0, log.find('\n')).find(row.says), std::string::npos) << log;
	EXPECT_EQ(count_lines(log, "\n"), 2U) << "the start and the stop alone: " << log;
}

void expect_flag_effect(const flag_case &row)
{
	const scratch_folder folder;
	const std::string path = folder.path() + "/responder.sock";
	responder_process::setup how{{"--listen", "unix:" + path, row.flag, row.value}};
	if (row.flag != "--workers") {
		how.arguments.insert(how.arguments.end(), {"--workers", "1"});
	}
	// In the journal's form the start-up line is written, naming the figures in force.
	how.stderr_is_journal = true;
	responder_process responder(how);
	if (row.starts) {
		expect_started(row, responder, path);
	} else {
		expect_refused(row, responder);
	}
}

} // namespace
// Each numeric flag takes the smallest and the largest value --help and
// docs/responder.md give it, in force as given, and refuses one past
// either end, with exit status 2 and the range named.
TEST(flag_range_promise, each_numeric_flag_takes_its_ends_and_refuses_past_them)
{
	const std::string workers = "--workers wants a number from 1 to 256, not '";
	const std::string connections = "--max-connections wants a number from 1 to 65536, not '";
	const std::string timeout = "--idle-timeout wants seconds from 1 to 86400, not '";
	const std::string memory = "--max-params-memory wants bytes from 1048576 to 2^40, not '";
	const flag_case cases[] = {
	        {"--workers", "1", true, "started 1 worker (as given)"},
	        {"--workers", "256", true, "started 256 workers (as given)"},
	        {"--workers", "0", false, workers + "0'"},
	        {"--workers", "257", false, workers + "257'"},
	        {"--max-connections", "1", true, "--max-connections 1 each (as given)"},
	        {"--max-connections", "65536", true, "--max-connections 65536 each (as given)"},
	        {"--max-connections", "0", false, connections + "0'"},
	        {"--max-connections", "65537", false, connections + "65537'"},
	        {"--idle-timeout", "1", true, "started 1 worker"},
	        {"--idle-timeout", "86400", true, "started 1 worker"},
	        {"--idle-timeout", "0", false, timeout + "0'"},
	        {"--idle-timeout", "86401", false, timeout + "86401'"},
	        {"--max-params-memory", "1048576", true, "--max-params-memory 1048576 bytes each (as given)"},
	        {"--max-params-memory", "1099511627776", true,
	         "--max-params-memory 1099511627776 bytes each (as given)"},
	        {"--max-params-memory", "1048575", false, memory + "1048575'"},
	        {"--max-params-memory", "1099511627777", false, memory + "1099511627777'"},
	};
	for (const flag_case &row : cases) {
		SCOPED_TRACE(row.flag + " " + row.value);
		expect_flag_effect(row);
	}
}

// After an unclean end (here an abort) the responder shuts down its side
// and reads what the peer still sends, but for 5 s at most: a peer that
// never closes, sending a byte every 100 ms, has its sends refused 5 s
// after its END_REQUEST, not later.
TEST(linger_promise, closes_an_unclean_end_5_s_after_its_answer)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	const fcgi::reply got = fcgi::exchange(
	        fd, fcgi::begin_request(1) + fcgi::stream(fcgi::type::params, 1, "") + fcgi::abort_request(1),
	        1, answer_timeout_ms);
	const auto answered = steady_clock::now();
	EXPECT_TRUE(got.ended);
	const std::optional<steady_clock::time_point> closed =
	        sends_refused(fd, answered + milliseconds(8000));
	::close(fd);
	ASSERT_TRUE(closed.has_value()) << "still lingering 8 s after the answer";
	EXPECT_GE(*closed - answered, milliseconds(4500)) << "closed before the 5 s linger";
	EXPECT_LE(*closed - answered, milliseconds(6500)) << "closed long after the 5 s linger";
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}
