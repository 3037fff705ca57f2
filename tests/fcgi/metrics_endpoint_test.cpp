// The metrics endpoint as a process: its answers, its bounds, and scrapes
// under slow and flooding peers.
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

// --- Metrics -------------------------------------------------------------------

// Sends `request` to the metrics endpoint at `where` and reads until it
// closes (10 s at most): the whole answer.
std::string ask_metrics(const std::string &where, const std::string &request, const std::string &from = {})
{
	const int fd = connect_when_listening(where, from);
	if (fd < 0 || !send_all(fd, request)) {
		ADD_FAILURE() << "cannot reach the metrics at " << where;
		return "";
	}
	std::string answer;
	char chunk[4096];
	ssize_t got = 0;
	while (readable_within(fd, answer_timeout_ms) && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
		answer.append(chunk, static_cast<std::size_t>(got));
	}
	EXPECT_EQ(got, 0) << "the endpoint did not close after its answer";
	::close(fd);
	return answer;
}

std::string metrics_text(const std::string &where, const std::string &from = {})
{
	const std::string answer = ask_metrics(where, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", from);
	const std::size_t body = answer.find("\r\n\r\n");
	return body == std::string::npos ? "" : answer.substr(body + 4);
}

// A sample's line, whole, as the text has it: "NAME{LABELS} VALUE".
void expect_sample(const std::string &text, const std::string &sample)
{
	EXPECT_NE(text.find("\n" + sample + "\n"), std::string::npos) << sample << " in:\n" << text;
}

// As many as the endpoint holds at once.
constexpr std::size_t metrics_exchanges = 16;

struct metrics_responder {
	scratch_folder folder;
	std::string where = "unix:" + folder.path() + "/responder.sock";
	std::string metrics = "127.0.0.1:" + std::to_string(free_port());
	responder_process process{{{"--listen", where, "--metrics-listen", metrics, "--workers", "2"}}};
};

struct http_case {
	std::string name;
	std::string request;
	// The status line and the headers, as sent.
	std::string head;
};

const std::string not_found_head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: "
                                   "10\r\nConnection: close\r\n\r\n";
const std::string bad_request_head =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 12\r\nConnection: "
        "close\r\n\r\n";
const std::string metrics_head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: "
                                 "close\r\nContent-Length: ";

TEST(responder_metrics, answers_get_metrics_and_refuses_everything_else)
{
	const metrics_responder responder;
	const http_case cases[] = {
	        {"HTTP/1.1", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", metrics_head},
	        {"HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", metrics_head},
	        {"bare line feeds", "GET /metrics HTTP/1.0\n\n", metrics_head},
	        {"with a query", "GET /metrics?job=x HTTP/1.1\r\n\r\n", metrics_head},
	        {"POST", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", not_found_head},
	        {"HEAD", "HEAD /metrics HTTP/1.1\r\n\r\n", not_found_head},
	        {"another path", "GET / HTTP/1.1\r\n\r\n", not_found_head},
	        {"a longer path", "GET /metricsx HTTP/1.1\r\n\r\n", not_found_head},
	        {"HTTP/2", "GET /metrics HTTP/2.0\r\n\r\n", bad_request_head},
	        {"no version", "GET /metrics\r\n\r\n", bad_request_head},
	        {"garbage", "\x16\x03\x01 hello\r\n\r\n", bad_request_head},
	        {"headers past the bound",
	         "GET /metrics HTTP/1.1\r\nX: " + std::string(5000, 'x') + "\r\n\r\n", bad_request_head},
	};
	for (const http_case &row : cases) {
		SCOPED_TRACE(row.name);
		const std::string answer = ask_metrics(responder.metrics, row.request);
		EXPECT_EQ(answer.substr(0, row.head.size()), row.head);
		if (row.head == metrics_head) {
			const std::size_t body = answer.find("\r\n\r\n") + 4;
			EXPECT_EQ(answer.substr(row.head.size(), body - 4 - row.head.size()),
			          std::to_string(answer.size() - body));
			expect_sample(answer, "fcgi_responder_workers 2");
		}
	}
	EXPECT_EQ(responder.process.problems(), "");
}

// What the workers serve is counted, and the counts outlive a worker.
TEST(responder_metrics, counts_requests_across_a_worker_restart)
{
	metrics_responder responder;
	for (int i = 0; i < 3; ++i) {
		expect_sum(ask_sum(responder.where));
	}
	fcgi::request unknown;
	unknown.params = {{"SCRIPT_NAME", "/cgi-bin/nothing"}};
	const int fd = connect_when_listening(responder.where);
	EXPECT_TRUE(fcgi::exchange(fd, fcgi::encode(unknown), 1, answer_timeout_ms).ended);
	::close(fd);
	std::string text = metrics_text(responder.metrics);
	expect_sample(text, R"(fcgi_responder_requests_total{program="querycalc",outcome="answered"} 3)");
	expect_sample(text, R"(fcgi_responder_requests_total{program="unknown",outcome="not_found"} 1)");
	expect_sample(text, "fcgi_responder_connections_accepted_total 4");
	expect_sample(text, R"(fcgi_responder_worker_restarts_total{cause="signal"} 0)");

	const std::vector<pid_t> first = wait_for_workers(responder.process, 2);
	ASSERT_EQ(first.size(), 2U);
	ASSERT_EQ(::kill(first[0], SIGKILL), 0);
	ASSERT_EQ(wait_for_workers(responder.process, 2, {first[0]}).size(), 2U);
	expect_sum(ask_sum(responder.where));
	text = metrics_text(responder.metrics);
	expect_sample(text, R"(fcgi_responder_requests_total{program="querycalc",outcome="answered"} 4)");
	expect_sample(text, R"(fcgi_responder_worker_restarts_total{cause="signal"} 1)");
	expect_sample(text, R"(fcgi_responder_worker_restarts_total{cause="exit"} 0)");
	expect_sample(text, "fcgi_responder_workers 2");
	EXPECT_EQ(responder.process.stop(SIGTERM), 0);
}

// The supervisor answers while no worker runs at all.
TEST(responder_metrics, answers_while_the_workers_are_down)
{
	const metrics_responder responder;
	const std::vector<pid_t> workers = wait_for_workers(responder.process, 2);
	ASSERT_EQ(workers.size(), 2U);
	for (const pid_t worker : workers) {
		ASSERT_EQ(::kill(worker, SIGSTOP), 0);
	}
	const std::string text = metrics_text(responder.metrics);
	for (const pid_t worker : workers) {
		(void)::kill(worker, SIGKILL);
	}
	expect_sample(text, "fcgi_responder_workers 2");
	ASSERT_EQ(wait_for_workers(responder.process, 2, workers).size(), 2U);
	expect_sample(metrics_text(responder.metrics),
	              R"(fcgi_responder_worker_restarts_total{cause="signal"} 2)");
}

// A client that sends nothing, or never finishes its request, is closed
// unanswered once the exchange's time is up; others are answered meanwhile.
TEST(responder_metrics, closes_a_stalled_exchange)
{
	const metrics_responder responder;
	const int silent = connect_when_listening(responder.metrics);
	const int partial = connect_when_listening(responder.metrics);
	ASSERT_TRUE(send_all(partial, "GET /metrics HTTP/1.1\r\n"));
	expect_sample(metrics_text(responder.metrics), "fcgi_responder_workers 2");
	char byte = 0;
	for (const int fd : {silent, partial}) {
		EXPECT_TRUE(readable_within(fd, 3 * 5000));
		EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
		::close(fd);
	}
	EXPECT_EQ(responder.process.problems(), "");
}

// Peers that connect to the metrics endpoint and send a byte a second,
// connecting again as soon as they are closed, from a thread of their own
// until the object goes.
class trickling_peers {
      public:
	trickling_peers(std::string where, std::size_t count)
	    : where_(std::move(where)), fds_(count, -1), thread_([this] { run(); })
	{}
	trickling_peers(const trickling_peers &) = delete;
	trickling_peers &operator=(const trickling_peers &) = delete;
	~trickling_peers()
	{
		done_ = true;
		thread_.join();
		for (const int fd : fds_) {
			::close(fd);
		}
	}
	// Connections made so far.
	[[nodiscard]] std::size_t connections() const
	{
		return connections_;
	}

      private:
	void run()
	{
		auto next_byte = std::chrono::steady_clock::now();
		while (!done_) {
			for (int &fd : fds_) {
				if (fd < 0) {
					fd = connect_when_listening(where_);
					++connections_;
				}
			}
			const bool send_now = std::chrono::steady_clock::now() >= next_byte;
			if (send_now) {
				next_byte += std::chrono::seconds(1);
			}
			std::vector<pollfd> watched;
			for (int &fd : fds_) {
				if (send_now && fd >= 0) {
					(void)::send(fd, "G", 1, MSG_NOSIGNAL);
				}
				watched.push_back({fd, POLLIN, 0});
			}
			(void)::poll(watched.data(), watched.size(), 50);
			for (std::size_t i = 0; i < watched.size(); ++i) {
				if (watched[i].revents != 0) {
					::close(fds_[i]);
					fds_[i] = -1;
				}
			}
		}
	}

	std::string where_;
	std::vector<int> fds_;
	std::atomic<bool> done_{false};
	std::atomic<std::size_t> connections_{0};
	std::thread thread_;
};

// The value of a sample of the metrics text ("NAME{LABELS}"), or -1.
long long sample_value(const std::string &text, const std::string &series)
{
	const std::size_t at = text.find("\n" + series + " ");
	return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size() + 2));
}

// However many peers trickle bytes into the metrics endpoint, connecting
// again whenever they are closed, a scrape whose request arrives at once is
// answered within 1 s (when its 8 exchanges of 5 s each were first come
// first served, 16 such peers made most scrapes wait past 4 s); what was
// closed to make room is counted; and a worker killed meanwhile is replaced
// at once. The peers are twice the endpoint's 16 exchanges, or far more, so
// that every exchange is taken whenever a scrape arrives.
class metrics_under_slow_peers : public testing::TestWithParam<std::size_t> {};

// One scrape: its text, and how long it took in ms.
std::pair<std::string, long long> timed_scrape(const std::string &where)
{
	const auto start = std::chrono::steady_clock::now();
	std::string text = metrics_text(where);
	const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
	        std::chrono::steady_clock::now() - start);
	return {std::move(text), took.count()};
}

// Kills a worker and waits for another in its place, which then serves.
void kill_a_worker(metrics_responder &responder, pid_t worker)
{
	ASSERT_EQ(::kill(worker, SIGKILL), 0);
	EXPECT_EQ(wait_for_workers(responder.process, 2, {worker}).size(), 2U);
	expect_sum(ask_sum(responder.where));
}

TEST_P(metrics_under_slow_peers, answers_scrapes_within_a_second)
{
	metrics_responder responder;
	expect_sum(ask_sum(responder.where));
	const std::vector<pid_t> workers = wait_for_workers(responder.process, 2);
	ASSERT_EQ(workers.size(), 2U);
	const trickling_peers peers(responder.metrics, GetParam());
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	long long slowest_ms = 0;
	std::string text;
	for (int scrape = 0; scrape < 5; ++scrape) {
		long long took = 0;
		std::tie(text, took) = timed_scrape(responder.metrics);
		slowest_ms = std::max(slowest_ms, took);
		expect_sample(text, "fcgi_responder_workers 2");
		if (scrape == 2) {
			kill_a_worker(responder, workers[0]);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	EXPECT_LT(slowest_ms, 1000) << "the slowest scrape";
	const std::string cut = "fcgi_responder_metrics_exchanges_cut_total";
	EXPECT_GT(sample_value(text, cut + R"({reason="made_room"})") +
	                  sample_value(text, cut + R"({reason="request_timeout"})"),
	          0);
	EXPECT_EQ(sample_value(text, R"(fcgi_responder_worker_restarts_total{cause="signal"})"), 1);
	EXPECT_EQ(count_lines(responder.process.log(),
	                      "was killed by signal 9 (KILL); starting another at once"),
	          1U)
	        << responder.process.log();
	// The figures behind the verdict, in the test's XML report.
	RecordProperty("slow_peer_connections", std::to_string(peers.connections()));
	RecordProperty("slowest_scrape_ms", std::to_string(slowest_ms));
}

INSTANTIATE_TEST_SUITE_P(responder_metrics, metrics_under_slow_peers, testing::Values(32, 300));

// A peer at `from` that connects to the metrics endpoint at `where` as fast
// as it can and never sends, from a thread of its own until the object
// goes. It keeps its last connections open, resetting the oldest as it
// makes each new one (a reset leaves no port waiting to be reused), so the
// endpoint's exchanges are always taken.
class connecting_flood {
      public:
	connecting_flood(std::string where, std::string from)
	    : where_(std::move(where)), from_(std::move(from)), thread_([this] { run(); })
	{}
	connecting_flood(const connecting_flood &) = delete;
	connecting_flood &operator=(const connecting_flood &) = delete;
	~connecting_flood()
	{
		done_ = true;
		thread_.join();
	}
	[[nodiscard]] std::size_t connections() const
	{
		return connections_;
	}
	// Waits (10 s at most) until it has made `count` connections.
	[[nodiscard]] bool made(std::size_t count) const
	{
		const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (connections_ < count && std::chrono::steady_clock::now() < until) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		return connections_ >= count;
	}

      private:
	static constexpr std::size_t kept_open = 64;

	static void reset(int fd)
	{
		const linger abort{1, 0};
		(void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
		::close(fd);
	}

	void run()
	{
		std::deque<int> open;
		while (!done_) {
			const int fd = connect_when_listening(where_, from_);
			if (fd < 0) {
				continue;
			}
			++connections_;
			open.push_back(fd);
			if (open.size() > kept_open) {
				reset(open.front());
				open.pop_front();
			}
		}
		for (const int fd : open) {
			reset(fd);
		}
	}

	std::string where_;
	std::string from_;
	std::atomic<bool> done_{false};
	std::atomic<std::size_t> connections_{0};
	std::thread thread_;
};

// A scraper that sends its request `delay_ms` after its connection is
// made, from `from`: the whole answer, or what came before the endpoint
// closed (10 s at most).
std::string late_scrape(const std::string &where, const std::string &from, int delay_ms)
{
	const int fd = connect_when_listening(where, from);
	if (fd < 0) {
		ADD_FAILURE() << "cannot reach the metrics at " << where;
		return "";
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
	std::string answer;
	if (send_all(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")) {
		char chunk[4096];
		ssize_t got = 0;
		while (readable_within(fd, answer_timeout_ms) &&
		       (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
			answer.append(chunk, static_cast<std::size_t>(got));
		}
	}
	::close(fd);
	return answer;
}

// Whether `text` holds `line` as a whole line.
bool has_line(const std::string &text, const std::string &line)
{
	return text.find("\n" + line + "\n") != std::string::npos;
}

// One peer connecting as fast as it can and never sending cannot take the
// metrics from a scraper elsewhere, even one that sends its request 3 to 10
// ms after connecting (a busy scraper, a sidecar): a newcomer that finds
// every exchange taken closes the flooding peer's oldest, not the scraper's.
// (Closing the oldest of all, each scrape was closed before its request
// came.)
TEST(responder_metrics, answers_late_scrapes_under_a_connection_flood)
{
	const metrics_responder responder;
	expect_sample(metrics_text(responder.metrics), "fcgi_responder_workers 2");
	const connecting_flood flood(responder.metrics, "127.0.0.2");
	// The flood has taken every exchange before the first scrape.
	ASSERT_TRUE(flood.made(2 * metrics_exchanges));
	constexpr int scrapes = 16;
	int answered = 0;
	for (int scrape = 0; scrape < scrapes; ++scrape) {
		const int delay_ms = 3 + scrape % 8;
		const std::string answer = late_scrape(responder.metrics, "127.0.0.1", delay_ms);
		const bool whole =
		        answer.starts_with(metrics_head) && has_line(answer, "fcgi_responder_workers 2");
		EXPECT_TRUE(whole) << "scrape " << scrape << " sent after " << delay_ms
		                   << " ms got: " << answer;
		answered += static_cast<int>(whole);
	}
	const std::size_t flood_connections = flood.connections();
	const std::string text = metrics_text(responder.metrics);
	// The flood filled the exchanges: it closed its own to make room.
	EXPECT_GT(sample_value(text, R"(fcgi_responder_metrics_exchanges_cut_total{reason="made_room"})"), 0);
	EXPECT_EQ(answered, scrapes);
	RecordProperty("flood_connections", std::to_string(flood_connections));
	EXPECT_EQ(responder.process.problems(), "");
}

// An exchange whose request line and headers take longer than a second is
// closed unanswered, and counted.
TEST(responder_metrics, counts_exchanges_closed_for_a_slow_request)
{
	const metrics_responder responder;
	const int partial = connect_when_listening(responder.metrics);
	ASSERT_TRUE(send_all(partial, "GET /metrics HTTP/1.1\r\n"));
	EXPECT_TRUE(closed_within(partial, 3000));
	::close(partial);
	const std::string text = metrics_text(responder.metrics);
	expect_sample(text, R"(fcgi_responder_metrics_exchanges_cut_total{reason="request_timeout"} 1)");
	expect_sample(text, R"(fcgi_responder_metrics_exchanges_cut_total{reason="made_room"} 0)");
}

// --allow-from holds for the metrics as for FastCGI: a peer outside it is
// closed unanswered, and refusals on both sockets are counted.
TEST(responder_metrics, serve_only_the_peers_allow_from_names)
{
	const int port = free_port();
	int metrics_port = free_port();
	while (metrics_port == port) {
		metrics_port = free_port();
	}
	const std::string where = "127.0.0.1:" + std::to_string(port);
	const std::string metrics = "127.0.0.1:" + std::to_string(metrics_port);
	responder_process responder({{"--listen", where, "--metrics-listen", metrics, "--allow-from",
	                              "127.0.0.2", "--workers", "1"}});
	const int outside = connect_when_listening(metrics, "127.0.0.3");
	ASSERT_GE(outside, 0);
	(void)send_all(outside, "GET /metrics HTTP/1.1\r\n\r\n");
	char byte = 0;
	EXPECT_TRUE(readable_within(outside, answer_timeout_ms));
	EXPECT_LE(::recv(outside, &byte, 1, 0), 0) << "a refused peer got an answer";
	::close(outside);
	const int fastcgi_outside = connect_when_listening(where, "127.0.0.3");
	EXPECT_TRUE(closed_within(fastcgi_outside, answer_timeout_ms));
	::close(fastcgi_outside);
	expect_sample(metrics_text(metrics, "127.0.0.2"), "fcgi_responder_peers_refused_total 2");
	EXPECT_EQ(responder.stop(SIGTERM), 0) << responder.log();
}

// --metrics-allow-from takes the place of --allow-from on the metrics socket
// alone: the web server's address gets FastCGI and no metrics, the
// scraper's the metrics and no FastCGI.
TEST(responder_metrics, serve_the_metrics_to_the_peers_metrics_allow_from_names)
{
	const int port = free_port();
	int metrics_port = free_port();
	while (metrics_port == port) {
		metrics_port = free_port();
	}
	const std::string where = "127.0.0.1:" + std::to_string(port);
	const std::string metrics = "127.0.0.1:" + std::to_string(metrics_port);
	responder_process responder(
	        {{"--listen", where, "--metrics-listen", metrics, "--allow-from", "127.0.0.2",
	          "--metrics-allow-from", "127.0.0.4/31", "--workers", "1"}});
	const int web_server_scraping = connect_when_listening(metrics, "127.0.0.2");
	ASSERT_GE(web_server_scraping, 0);
	(void)send_all(web_server_scraping, "GET /metrics HTTP/1.1\r\n\r\n");
	EXPECT_TRUE(closed_within(web_server_scraping, answer_timeout_ms));
	::close(web_server_scraping);
	const int scraper_asking = connect_when_listening(where, "127.0.0.5");
	EXPECT_TRUE(closed_within(scraper_asking, answer_timeout_ms));
	::close(scraper_asking);
	const int web_server = connect_when_listening(where, "127.0.0.2");
	ASSERT_GE(web_server, 0);
	expect_sum(fcgi::exchange(web_server, fcgi::encode(query_request()), 1, answer_timeout_ms));
	::close(web_server);
	expect_sample(metrics_text(metrics, "127.0.0.5"), "fcgi_responder_peers_refused_total 2");
	EXPECT_EQ(responder.stop(SIGTERM), 0) << responder.log();
	EXPECT_EQ(count_lines(responder.log(), "127.0.0.5"), 1U) << responder.log();
}

// A worker told to stop alone lets its request in flight run for the grace
// period; the request it cuts short then counts as timed out, and the worker
// as restarted after an exit.
TEST(responder_metrics, count_a_request_the_grace_period_cuts_short)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	const std::string metrics = "unix:" + folder.path() + "/metrics.sock";
	responder_process responder({{"--listen", where, "--metrics-listen", metrics, "--workers", "1"}});
	const int fd = connect_when_listening(where);
	const std::string request = fcgi::encode(query_request());
	ASSERT_TRUE(send_all(fd, request.substr(0, request.size() - 8)));
	const std::vector<pid_t> workers = wait_for_workers(responder, 1);
	ASSERT_EQ(workers.size(), 1U);
	// The request has begun (its parameters are in) before the signal.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (metrics_text(metrics).find("fcgi_responder_connections_active 1\n") == std::string::npos &&
	       std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	ASSERT_EQ(::kill(workers[0], SIGTERM), 0);
	EXPECT_TRUE(closed_within(fd, 3 * 10000));
	::close(fd);
	ASSERT_EQ(wait_for_workers(responder, 1, workers).size(), 1U);
	const std::string text = metrics_text(metrics);
	expect_sample(text, R"(fcgi_responder_requests_total{program="querycalc",outcome="timed_out"} 1)");
	expect_sample(text, R"(fcgi_responder_worker_restarts_total{cause="exit"} 1)");
	expect_sample(text, "fcgi_responder_connections_active 0");
}

TEST(responder_metrics, serves_on_a_unix_socket)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	const std::string metrics = "unix:" + folder.path() + "/metrics.sock";
	responder_process responder({{"--listen", where, "--metrics-listen", metrics, "--workers", "1"}});
	expect_sum(ask_sum(where));
	expect_sample(metrics_text(metrics),
	              R"(fcgi_responder_requests_total{program="querycalc",outcome="answered"} 1)");
	expect_socket_file(folder.path() + "/metrics.sock", 0660);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

} // namespace
