// The peers a TCP listener serves (--allow-from), as a running responder
// applies them.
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

// --- Allowed peers -------------------------------------------------------------

struct allow_from_case {
	std::string name;
	// "127.0.0.1" or "[::1]": where the responder listens, on a free port.
	std::string host;
	std::vector<std::string> allowed;
	// Local addresses connected from, one connection each.
	std::vector<std::string> served;
	std::vector<std::string> refused;
};

// The numbers in the responder's refusal lines, added up.
unsigned long long refusals_logged(const std::string &log)
{
	std::istringstream lines(log);
	unsigned long long total = 0;
	const std::string said = "]: refused ";
	for (std::string line; std::getline(lines, line);) {
		if (const std::size_t at = line.find(said); at != std::string::npos) {
			total += std::stoull(line.substr(at + said.size()));
		}
	}
	return total;
}

// A connection from `from` is closed without a byte of answer.
void expect_refused(const std::string &where, const std::string &from)
{
	SCOPED_TRACE("refused " + from);
	const int fd = connect_when_listening(where, from);
	ASSERT_GE(fd, 0);
	const fcgi::reply got = fcgi::exchange(fd, fcgi::encode(query_request()), 1, answer_timeout_ms);
	EXPECT_TRUE(got.closed_early);
	EXPECT_EQ(got.out, "");
	::close(fd);
}

// A kept connection from `from` is served twice.
void expect_served(const std::string &where, const std::string &from)
{
	SCOPED_TRACE("served " + from);
	const int fd = connect_when_listening(where, from);
	ASSERT_GE(fd, 0);
	expect_kept_sum(fd);
	expect_kept_sum(fd);
	::close(fd);
}

// Every refusal counted in the log, which says nothing else.
void expect_refusals_logged(const std::string &log, std::size_t refused)
{
	EXPECT_EQ(refusals_logged(log), refused) << log;
	EXPECT_EQ(count_lines(log, "fcgi-responder["),
	          count_lines(log, "from outside --allow-from (the latest from "))
	        << log;
}

void expect_allowed_peers(const allow_from_case &row)
{
	const std::string where = row.host + ":" + std::to_string(free_port());
	responder_process::setup how{{"--listen", where, "--workers", "1"}};
	for (const std::string &entry : row.allowed) {
		how.arguments.insert(how.arguments.end(), {"--allow-from", entry});
	}
	responder_process responder(how);
	for (const std::string &from : row.refused) {
		expect_refused(where, from);
	}
	for (const std::string &from : row.served) {
		expect_served(where, from);
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	expect_refusals_logged(responder.problems(), row.refused.size());
}

// --allow-from is checked against the peer's address: a peer outside it is
// closed at once, one inside it is served, on IPv4 and IPv6 listeners.
TEST(responder_allow_from, serves_the_peers_it_names_and_closes_the_others)
{
	const allow_from_case cases[] = {
	        {"one address", "127.0.0.1", {"127.0.0.2"}, {"127.0.0.2"}, {"127.0.0.3", "127.0.0.1"}},
	        {"a network and an address",
	         "127.0.0.1",
	         {"127.0.0.4/30", "127.0.0.9"},
	         {"127.0.0.4", "127.0.0.7", "127.0.0.9"},
	         {"127.0.0.8", "127.0.0.3"}},
	        {"no --allow-from: every peer", "127.0.0.1", {}, {"127.0.0.3", "127.0.0.1"}, {}},
	        {"IPv6 loopback allowed", "[::1]", {"::1"}, {"::1"}, {}},
	        {"IPv6 peer outside an IPv4 list", "[::1]", {"127.0.0.0/8"}, {}, {"::1"}},
	};
	for (const allow_from_case &row : cases) {
		SCOPED_TRACE(row.name);
		expect_allowed_peers(row);
	}
}

// An IPv4 peer reaching an IPv6 socket (::ffff:127.0.0.3 to the socket) is
// matched, and logged when refused, as the IPv4 address it is.
TEST(responder_allow_from, names_an_ipv4_peer_of_an_ipv6_socket_by_its_ipv4_address)
{
	const int port = free_port();
	const std::string where = "127.0.0.1:" + std::to_string(port);
	responder_process responder({{"--listen", "[::]:" + std::to_string(port), "--workers", "1",
	                              "--allow-from", "127.0.0.2"}});
	expect_refused(where, "127.0.0.3");
	expect_served(where, "127.0.0.2");
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	expect_refusals_logged(responder.problems(), 1);
	EXPECT_EQ(count_lines(responder.log(), "(the latest from 127.0.0.3)"), 1U) << responder.log();
}

// Connects `count` times from `from`; each connection must be closed.
void refuse_many(const std::string &where, const std::string &from, std::size_t count)
{
	for (std::size_t i = 0; i < count; ++i) {
		const int fd = connect_when_listening(where, from);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(closed_within(fd, answer_timeout_ms));
		::close(fd);
	}
}

// A flood of refused peers costs one log line a second, with their count,
// and the allowed peer is served throughout.
TEST(responder_allow_from, counts_refused_peers_in_few_log_lines)
{
	constexpr std::size_t workers = 2;
	constexpr std::size_t flood = 200;
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process responder(
	        {{"--listen", where, "--workers", std::to_string(workers), "--allow-from", "127.0.0.2"}});
	const int kept = connect_when_listening(where, "127.0.0.2");
	ASSERT_GE(kept, 0);
	const auto began = std::chrono::steady_clock::now();
	refuse_many(where, "127.0.0.3", flood);
	expect_kept_sum(kept);
	::close(kept);
	const auto seconds =
	        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	expect_refusals_logged(responder.problems(), flood);
	// Each worker: its first refusal at once, then a line a second at most
	// while refusing, and the last count when it stops.
	EXPECT_LE(count_lines(responder.log(), "from outside --allow-from"),
	          workers * (static_cast<std::size_t>(seconds.count()) + 3))
	        << responder.log();
}

} // namespace
