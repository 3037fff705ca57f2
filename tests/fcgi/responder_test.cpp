// The built fcgi-responder as a real process: where it listens, how it
// answers, refuses, times out, stops and restarts, and that its sandbox is
// in force while it does.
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

namespace fs = std::filesystem;
namespace fcgi = fcgi_client;

namespace {

constexpr const char *sum_answer = "content-type:text/html\n\n7.000000";
constexpr int answer_timeout_ms = 10000;

// The account a responder started as root serves as.
std::optional<uid_t> serving_uid()
{
	if (::geteuid() != 0) {
		return std::nullopt;
	}
	const passwd *account = ::getpwnam("www-data");
	return account != nullptr ? std::optional<uid_t>(account->pw_uid) : std::nullopt;
}

fcgi::request query_request(const std::string &query = "3+4", bool keep_conn = false)
{
	fcgi::request to_send;
	to_send.keep_conn = keep_conn;
	to_send.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"QUERY_STRING", query}};
	return to_send;
}

// One querycalc request on a fresh connection to `where`.
fcgi::reply ask_sum(const std::string &where)
{
	const int fd = connect_when_listening(where);
	if (fd < 0) {
		fcgi::reply none;
		none.closed_early = true;
		return none;
	}
	fcgi::reply got = fcgi::exchange(fd, fcgi::encode(query_request()), 1, answer_timeout_ms);
	::close(fd);
	return got;
}

// A request that ended as served, with `out` as its answer.
void expect_answer(const fcgi::reply &got, const std::string &out)
{
	EXPECT_TRUE(got.ended);
	EXPECT_EQ(got.protocol_status, fcgi::status::request_complete);
	EXPECT_EQ(got.out, out);
}

void expect_sum(const fcgi::reply &got)
{
	expect_answer(got, sum_answer);
}

// A request on the connected `fd` that asks to keep the connection.
void expect_kept_sum(int fd)
{
	expect_sum(fcgi::exchange(fd, fcgi::encode(query_request("3+4", true)), 1, answer_timeout_ms));
}

// Waits up to `timeout_ms` for bytes or the peer's close on `fd`.
bool readable_within(int fd, int timeout_ms)
{
	pollfd watch{fd, POLLIN, 0};
	return ::poll(&watch, 1, timeout_ms) == 1;
}

// Reads until the peer closes (true) or `timeout_ms` passes (false); a reset
// counts as a close.
bool closed_within(int fd, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	char chunk[4096];
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		        deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0 || !readable_within(fd, static_cast<int>(left.count()))) {
			return false;
		}
		if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
			return true;
		}
	}
}

void expect_closed_by_peer(std::initializer_list<int> fds)
{
	for (const int fd : fds) {
		EXPECT_TRUE(closed_within(fd, 5000)) << "connection " << fd;
		::close(fd);
	}
}

// Waits until the peer has read all that was sent on the Unix socket `fd`.
bool peer_read_everything(int fd)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	int unread = 0;
	while (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) {
		if (std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return unread == 0;
}

// Waits until connecting to the Unix socket at `path` fails.
bool refused_within(const std::string &path, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		const int fd = connect_unix(path);
		if (fd < 0) {
			return true;
		}
		::close(fd);
		if (std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

bool send_all(int fd, const std::string &bytes)
{
	return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::size_t count_lines(const std::string &text, const std::string &containing)
{
	std::istringstream lines(text);
	std::size_t count = 0;
	for (std::string line; std::getline(lines, line);) {
		if (line.find(containing) != std::string::npos) {
			++count;
		}
	}
	return count;
}

// Waits until the responder runs `count` workers, none of them in `gone`.
std::vector<pid_t> wait_for_workers(const responder_process &responder, std::size_t count,
                                    const std::vector<pid_t> &gone = {})
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	for (;;) {
		std::vector<pid_t> workers = responder.workers();
		bool fresh = workers.size() == count;
		for (const pid_t old : gone) {
			fresh = fresh && std::find(workers.begin(), workers.end(), old) == workers.end();
		}
		if (fresh || std::chrono::steady_clock::now() > deadline) {
			return workers;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// Polls a /proc status field until it reads `value` (or 10 s pass); returns
// what it read last.
std::string wait_for_status_field(pid_t pid, const std::string &field, const std::string &value)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::string read = process_status_field(pid, field);
	while (read != value && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		read = process_status_field(pid, field);
	}
	return read;
}

// --- Starting ----------------------------------------------------------------

struct usage_case {
	std::string name;
	std::vector<std::string> arguments;
	int exit_status;
	// Found in standard output, or in standard error when exit_status is 2.
	std::string says;
};

void expect_usage(const usage_case &row)
{
	responder_process responder({row.arguments});
	EXPECT_EQ(responder.wait_for_exit(), row.exit_status);
	const std::string said = row.exit_status == 0 ? responder.output() : responder.log();
	const std::string other = row.exit_status == 0 ? responder.log() : responder.output();
	EXPECT_NE(said.find(row.says), std::string::npos) << said;
	EXPECT_EQ(other, "");
}

TEST(responder_usage, answers_help_and_version_and_refuses_what_it_cannot_use)
{
	const scratch_folder folder;
	const std::string regular_file = folder.path() + "/not-a-socket";
	std::ofstream(regular_file) << "x";
	const usage_case cases[] = {
	        {"help", {"--help"}, 0, "--max-connections N"},
	        {"version", {"--version"}, 0, "fcgi-responder 1.0.0\n"},
	        {"unknown flag", {"--bogus"}, 2, "unknown option '--bogus'"},
	        {"flag without its value", {"--listen"}, 2, "option '--listen' needs a value"},
	        {"no workers", {"--workers", "0"}, 2, "--workers wants a number"},
	        {"timeout not a number", {"--idle-timeout=soon"}, 2, "--idle-timeout wants seconds"},
	        {"parameter budget below one request's bound",
	         {"--max-params-memory", "1048575"},
	         2,
	         "--max-params-memory wants bytes from 1048576"},
	        {"mode not octal", {"--socket-mode", "0999"}, 2, "--socket-mode wants an octal mode"},
	        {"nothing to listen on", {}, 2, "nothing to listen on"},
	        {"address without a port", {"--listen", "127.0.0.1"}, 2, "cannot read '127.0.0.1'"},
	        {"host name instead of an address",
	         {"--listen", "localhost:9000"},
	         2,
	         "'localhost' is not a numeric IPv4 address"},
	        {"port out of range", {"--listen", "[::1]:70000"}, 2, "no port from 1 to 65535"},
	        {"a file where the socket goes",
	         {"--listen", "unix:" + regular_file},
	         2,
	         "exists and is not a socket"},
	        {"a socket path too long", {"--listen", "unix:/" + std::string(120, 'x')}, 2, "too long"},
	        {"metrics on a unix socket with --allow-from",
	         {"--listen", "127.0.0.1:" + std::to_string(free_port()), "--metrics-listen",
	          "unix:" + folder.path() + "/never-made", "--allow-from", "127.0.0.1"},
	         2,
	         "--allow-from applies to TCP only"},
	        {"metrics at a host name",
	         {"--listen", "unix:" + folder.path() + "/s", "--metrics-listen", "localhost:9101"},
	         2,
	         "'localhost' is not a numeric IPv4 address"},
	        {"a network with bits past its prefix",
	         {"--listen", "127.0.0.1:9", "--allow-from", "10.0.0.1/8"},
	         2,
	         "--allow-from wants a numeric ADDRESS or ADDRESS/PREFIX"},
	        {"a host name to allow", {"--allow-from=localhost"}, 2, "not 'localhost'"},
	        {"a host name to serve the metrics",
	         {"--metrics-allow-from", "localhost"},
	         2,
	         "--metrics-allow-from wants a numeric ADDRESS or ADDRESS/PREFIX"},
	        {"metrics on a unix socket with --metrics-allow-from",
	         {"--listen", "127.0.0.1:" + std::to_string(free_port()), "--metrics-listen",
	          "unix:" + folder.path() + "/never-made", "--metrics-allow-from", "127.0.0.1"},
	         2,
	         "--metrics-allow-from applies to TCP only"},
	        {"allowed peers on a Unix socket",
	         {"--listen", "unix:" + folder.path() + "/never-made", "--allow-from", "127.0.0.1"},
	         2,
	         "--allow-from applies to TCP only"},
	};
	for (const usage_case &row : cases) {
		SCOPED_TRACE(row.name);
		expect_usage(row);
	}
	EXPECT_TRUE(fs::is_regular_file(regular_file));
	EXPECT_FALSE(fs::exists(folder.path() + "/never-made"));
}

TEST(responder_usage, never_serves_as_root)
{
	if (::geteuid() != 0) {
		GTEST_SKIP() << "only a responder started as root changes user";
	}
	const scratch_folder folder;
	for (const char *user : {"no-such-user", "root"}) {
		SCOPED_TRACE(user);
		responder_process responder({{"--user", user, "--listen", "unix:" + folder.path() + "/s"}});
		EXPECT_EQ(responder.wait_for_exit(), 2);
		EXPECT_NE(responder.log().find("refusing to serve as root"), std::string::npos)
		        << responder.log();
	}
}

TEST(responder_usage, leaves_a_socket_in_use_alone)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process first({{"--listen", where, "--workers", "1"}});
	expect_sum(ask_sum(where));
	responder_process second({{"--listen", where, "--workers", "1"}});
	EXPECT_EQ(second.wait_for_exit(), 2);
	EXPECT_NE(second.log().find("is in use by a running server"), std::string::npos) << second.log();
	expect_sum(ask_sum(where));
	EXPECT_EQ(first.stop(SIGTERM), 0);
	EXPECT_EQ(first.log(), "");
}

// A refusal to start is one line. On a terminal it names the program, as
// commands do; in the journal, which names the program itself, it is the
// error level and the text, so `journalctl -p err` shows why a unit failed.
TEST(responder_usage, refuses_to_start_at_error_level_in_the_journal)
{
	const scratch_folder folder;
	const std::string regular_file = folder.path() + "/not-a-socket";
	std::ofstream(regular_file) << "x";
	struct refusal_case {
		std::string name;
		std::vector<std::string> arguments;
		std::string first_line;
	};
	const refusal_case cases[] = {
	        {"unknown flag", {"--bogus"}, "unknown option '--bogus'"},
	        {"a file where the socket goes",
	         {"--listen", "unix:" + regular_file},
	         regular_file + " exists and is not a socket; not replacing it"},
	};
	for (const bool journal : {true, false}) {
		for (const refusal_case &row : cases) {
			SCOPED_TRACE(row.name + (journal ? ", journal" : ", terminal"));
			responder_process::setup how{row.arguments};
			how.stderr_is_journal = journal;
			responder_process responder(how);
			EXPECT_EQ(responder.wait_for_exit(), 2);
			const std::string log = responder.log();
			EXPECT_EQ(log.substr(0, log.find('\n')),
			          (journal ? "<3>" : "fcgi-responder: ") + row.first_line);
		}
	}
}

// --- Listening ---------------------------------------------------------------

enum class socket_source { standard_input, systemd, unix_path, stale_unix_path, tcp_v4, tcp_v6 };

struct listen_case {
	std::string name;
	socket_source source;
	mode_t socket_mode = 0660;
	std::vector<std::string> arguments = {};
};

// A socket file nobody listens on, as a responder that was killed leaves it.
void leave_stale_socket(const std::string &path)
{
	const int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	path.copy(address.sun_path, sizeof address.sun_path - 1);
	ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	::close(stale);
	ASSERT_TRUE(fs::is_socket(path));
}

// Sets up where the row's responder listens; returns the address to reach it
// at. A socket handed over is left in `inherited` for the caller to close.
std::string prepare_listening(const listen_case &row, const std::string &socket_path,
                              responder_process::setup &how, int &inherited)
{
	int port = 0;
	std::string where;
	switch (row.source) {
	case socket_source::standard_input:
	case socket_source::systemd:
		inherited = listen_on_free_port(port);
		(row.source == socket_source::systemd ? how.systemd_socket : how.standard_input) = inherited;
		return "127.0.0.1:" + std::to_string(port);
	case socket_source::stale_unix_path:
		leave_stale_socket(socket_path);
		where = "unix:" + socket_path;
		break;
	case socket_source::unix_path:
		where = "unix:" + socket_path;
		break;
	case socket_source::tcp_v4:
		where = "127.0.0.1:" + std::to_string(free_port());
		break;
	case socket_source::tcp_v6:
		where = "[::1]:" + std::to_string(free_port());
		break;
	}
	how.arguments.insert(how.arguments.end(), {"--listen", where});
	return where;
}

// A socket file the responder made: its mode, and its owner the serving user.
void expect_socket_file(const std::string &path, mode_t mode)
{
	struct stat status {};
	ASSERT_EQ(::stat(path.c_str(), &status), 0);
	EXPECT_TRUE(S_ISSOCK(status.st_mode));
	EXPECT_EQ(status.st_mode & 07777, mode);
	if (const std::optional<uid_t> uid = serving_uid()) {
		EXPECT_EQ(status.st_uid, *uid);
	}
}

void expect_listening(const listen_case &row)
{
	const scratch_folder folder;
	const std::string socket_path = folder.path() + "/responder.sock";
	responder_process::setup how{row.arguments};
	how.arguments.insert(how.arguments.end(), {"--workers", "2"});
	int inherited = -1;
	const std::string where = prepare_listening(row, socket_path, how, inherited);
	responder_process responder(how);
	if (inherited >= 0) {
		::close(inherited);
	}
	expect_sum(ask_sum(where));
	expect_sum(ask_sum(where));
	if (where.rfind("unix:", 0) == 0) {
		expect_socket_file(socket_path, row.socket_mode);
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.log(), "");
}

TEST(responder_listens, wherever_it_is_told_and_answers_there)
{
	const listen_case cases[] = {
	        {"listening socket on standard input", socket_source::standard_input},
	        {"systemd socket activation", socket_source::systemd},
	        {"unix socket path", socket_source::unix_path},
	        {"unix socket with its own mode", socket_source::unix_path, 0600, {"--socket-mode", "0600"}},
	        {"stale unix socket replaced", socket_source::stale_unix_path},
	        {"tcp on IPv4 loopback", socket_source::tcp_v4},
	        {"tcp on IPv6 loopback", socket_source::tcp_v6},
	};
	for (const listen_case &row : cases) {
		SCOPED_TRACE(row.name);
		expect_listening(row);
	}
}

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
	expect_refusals_logged(responder.log(), row.refused.size());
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
	expect_refusals_logged(responder.log(), 1);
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
	expect_refusals_logged(responder.log(), flood);
	// Each worker: its first refusal at once, then a line a second at most
	// while refusing, and the last count when it stops.
	EXPECT_LE(count_lines(responder.log(), "from outside --allow-from"),
	          workers * (static_cast<std::size_t>(seconds.count()) + 3))
	        << responder.log();
}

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

// A connection that begins a request, then a bad peer that must be cut off,
// then the rest of the request, which must be answered.
void expect_cut_off_while_another_is_served(const std::string &where, const std::string &bad_bytes)
{
	const std::string good = fcgi::encode(query_request());
	const int good_fd = connect_when_listening(where);
	ASSERT_TRUE(send_all(good_fd, good.substr(0, 20)));

	const int bad_fd = connect_when_listening(where);
	ASSERT_TRUE(send_all(bad_fd, bad_bytes));
	EXPECT_TRUE(closed_within(bad_fd, answer_timeout_ms));
	::close(bad_fd);

	expect_sum(fcgi::exchange(good_fd, good.substr(20), 1, answer_timeout_ms));
	::close(good_fd);
}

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
	EXPECT_EQ(count_lines(responder.log(), "fcgi-responder["), faults_logged) << responder.log();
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(count_lines(responder.log(), "fcgi-responder["), 1U) << responder.log();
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
	EXPECT_EQ(count_lines(responder.log(), "fcgi-responder["), 1U) << responder.log();
}

// Until `until`, watches `fd` for the peer's close; returns when it closed,
// or nothing while it is still open.
std::optional<std::chrono::steady_clock::time_point>
watch_for_close(int fd, std::chrono::steady_clock::time_point until)
{
	for (;;) {
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		        until - std::chrono::steady_clock::now());
		if (left.count() <= 0 || !readable_within(fd, static_cast<int>(left.count()))) {
			return std::nullopt;
		}
		char chunk[256];
		if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
			return std::chrono::steady_clock::now();
		}
	}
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(responder->log(), "");
	EXPECT_FALSE(readable_within(fresh, 0)) << "the stopped instance touched a connection it never took";

	// The next instance on the same socket answers the waiting connection.
	responder.emplace(how);
	expect_sum(fcgi::exchange(fresh, "", 1, answer_timeout_ms));
	::close(fresh);
	EXPECT_EQ(responder->stop(SIGTERM), 0);
	EXPECT_EQ(responder->log(), "");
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
	EXPECT_EQ(responder.log(), "");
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

// --- Logging -------------------------------------------------------------------

struct log_format_case {
	std::string name;
	// Whether JOURNAL_STREAM names the responder's standard error, another
	// file, or is unset.
	enum class stream : std::uint8_t { stderr_is_it, another_file, unset } journal;
	bool journal_form;
};

// Each line as expected.
void expect_log_lines(const std::string &log, const std::vector<std::string> &want)
{
	std::istringstream lines(log);
	std::vector<std::string> got;
	for (std::string line; std::getline(lines, line);) {
		got.push_back(line);
	}
	EXPECT_EQ(got, want) << log;
}

// The start-up line of a responder started with "--workers 1
// --max-params-memory 16777216" outside any memory limit.
const std::string start_line_without_limit =
        "<6>started 1 worker (as given), --max-connections 1024 each (the default), "
        "--max-params-memory 16777216 bytes each (as given); memory bound 137027584 bytes, no cgroup "
        "memory limit";

void expect_log_format(const log_format_case &row)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process::setup how{
	        {"--listen", where, "--workers", "1", "--max-params-memory", "16777216"}};
	how.stderr_is_journal = row.journal == log_format_case::stream::stderr_is_it;
	struct stat other {};
	ASSERT_EQ(::stat(folder.path().c_str(), &other), 0);
	if (row.journal == log_format_case::stream::another_file) {
		how.environment = {"JOURNAL_STREAM=" + std::to_string(other.st_dev) + ":" +
		                   std::to_string(other.st_ino)};
	}
	responder_process responder(how);
	const std::vector<pid_t> workers = wait_for_workers(responder, 1);
	ASSERT_EQ(workers.size(), 1U);
	expect_cut_off_while_another_is_served(where, "GET / HTTP/1.0\r\n\r\n");
	ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
	ASSERT_EQ(wait_for_workers(responder, 1, workers).size(), 1U);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.stop(SIGTERM), 0);

	const std::string fault = "closing a connection: record with a FastCGI version other than 1";
	const std::string death = "worker " + std::to_string(workers[0]) +
	                          " was killed by signal 9 (KILL); starting another at once";
	if (row.journal_form) {
		expect_log_lines(responder.log(),
		                 {start_line_without_limit, "<4>" + fault, "<3>" + death, "<6>stopped"});
	} else {
		expect_log_lines(responder.log(),
		                 {"fcgi-responder[" + std::to_string(workers[0]) + "]: " + fault,
		                  "fcgi-responder[" + std::to_string(responder.pid()) + "]: " + death});
	}
}

// A peer that breaks the protocol, then a worker that dies, then SIGTERM:
// with standard error the journal, each line is a level and the text alone
// (journald adds the name and PID), and the start and stop are noted;
// elsewhere each line names the responder and its PID, and only problems
// are logged.
TEST(responder_log, in_the_journals_form_only_when_standard_error_is_the_journal)
{
	const log_format_case cases[] = {
	        {"standard error is the journal", log_format_case::stream::stderr_is_it, true},
	        {"JOURNAL_STREAM names another file", log_format_case::stream::another_file, false},
	        {"no JOURNAL_STREAM", log_format_case::stream::unset, false},
	};
	for (const log_format_case &row : cases) {
		SCOPED_TRACE(row.name);
		expect_log_format(row);
	}
}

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
	EXPECT_EQ(count_lines(responder.log(), "fcgi-responder["), deaths) << responder.log();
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

// --- The sandbox ---------------------------------------------------------------

// In force in `pid`: the seccomp filter, no new privileges, and the serving
// user for real, effective and saved ids when started as root.
void expect_confined(pid_t pid)
{
	EXPECT_EQ(process_status_field(pid, "Seccomp"), "2");
	EXPECT_EQ(process_status_field(pid, "NoNewPrivs"), "1");
	const std::optional<uid_t> uid = serving_uid();
	if (!uid) {
		return;
	}
	std::istringstream ids(process_status_field(pid, "Uid"));
	uid_t id = 0;
	for (int kind = 0; kind < 3 && ids >> id; ++kind) {
		EXPECT_EQ(id, *uid) << "uid " << kind;
	}
}

TEST(responder_sandbox, confines_the_supervisor_and_every_worker)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2"}});
	expect_sum(ask_sum(where));
	const std::vector<pid_t> workers = wait_for_workers(responder, 2);
	ASSERT_EQ(workers.size(), 2U);
	// A worker holds the supervisor's filter and its own narrower one, once
	// it has set up its loop.
	for (const pid_t pid : workers) {
		EXPECT_EQ(wait_for_status_field(pid, "Seccomp_filters", "2"), "2");
	}
	for (const pid_t pid : {responder.pid(), workers[0], workers[1]}) {
		SCOPED_TRACE("process " + std::to_string(pid));
		expect_confined(pid);
	}
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.log(), "");
}

// One seed's bytes on a fresh connection, then the end of input: the
// responder must close the connection in time.
void replay_seed(const std::string &where, const fs::path &seed)
{
	std::ifstream in(seed, std::ios::binary);
	const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const int fd = connect_when_listening(where);
	ASSERT_GE(fd, 0);
	(void)send_all(fd, bytes);
	::shutdown(fd, SHUT_WR);
	EXPECT_TRUE(closed_within(fd, 5000));
	::close(fd);
}

// Every seed of the connection's fuzz corpus, sent to a running responder
// under its sandbox: no worker dies of it and the responder still answers.
TEST(responder_sandbox, takes_the_fuzz_corpus_without_losing_a_worker)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "2", "--idle-timeout", "2"}});
	const std::vector<pid_t> workers = wait_for_workers(responder, 2);
	std::size_t seeds = 0;
	for (const fs::directory_entry &seed : fs::directory_iterator(FCGI_CORPUS_DIR)) {
		SCOPED_TRACE(seed.path().filename().string());
		replay_seed(where, seed.path());
		++seeds;
	}
	EXPECT_GT(seeds, 0U);
	EXPECT_EQ(responder.workers(), workers);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(count_lines(responder.log(), "worker"), 0U) << responder.log();
}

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
	EXPECT_EQ(responder.process.log(), "");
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
	EXPECT_EQ(responder.process.log(), "");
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
	EXPECT_EQ(responder.process.log(), "");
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
	EXPECT_EQ(responder.log(), "");
}

// --- Long numbers ----------------------------------------------------------------

// A number in one parameter value, as long as the parameter bound allows:
// the C library's scanf gathers it in a buffer it grows as it reads, which
// must stay within the worker's sandbox whatever the heap held before.
struct long_number_case {
	std::string name;
	std::string program;
	// The parameter that holds the number.
	std::string parameter;
	// The value, `size` bytes long.
	std::string (*value)(std::size_t size);
	std::string body;
	// What follows the header.
	std::string answer;
};

// The largest value the row's parameter can hold: the bound counts every
// name and value byte of the request.
std::size_t largest_value(const long_number_case &row)
{
	return (std::size_t{1} << 20) - std::string("SCRIPT_NAME").size() - std::string("/cgi-bin/").size() -
	       row.program.size() - row.parameter.size();
}

// The sizes each row is sent at: the CGI program takes the first two in its
// environment, the other two only the responder can be sent.
std::vector<std::size_t> long_number_sizes(const long_number_case &row)
{
	return {1024, 100000, 300000, largest_value(row)};
}

constexpr std::size_t environment_value_limit = std::size_t{128} * 1024;

// One request with `environment` as PARAMS and `body` as STDIN, on a fresh
// connection to `where`.
fcgi::reply ask_once(const std::string &where, const std::vector<std::string> &environment,
                     const std::string &body)
{
	const int fd = connect_when_listening(where);
	if (fd < 0) {
		return {};
	}
	fcgi::request to_send;
	to_send.params = fcgi::params_from_environment(environment);
	to_send.body = body;
	fcgi::reply got = fcgi::exchange(fd, fcgi::encode(to_send), 1, answer_timeout_ms);
	::close(fd);
	return got;
}

// What the CGI program writes for the same request.
void expect_program_says(const std::string &program, const std::vector<std::string> &environment,
                         const std::string &body, const std::string &out)
{
	const program_result cgi = run_program(program_path(program), environment, {body, false});
	EXPECT_EQ(cgi.exit_status, 0);
	EXPECT_EQ(cgi.out, out);
}

// One request on a responder of its own: its one worker has served nothing
// before, so its heap is as fresh as after a restart.
void expect_long_number_answered(const long_number_case &row, std::size_t size)
{
	const std::string value = row.value(size);
	ASSERT_EQ(value.size(), size);
	const std::vector<std::string> environment = {"SCRIPT_NAME=/cgi-bin/" + row.program,
	                                              row.parameter + "=" + value};
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process responder({{"--listen", where, "--workers", "1"}});
	const std::vector<pid_t> workers = wait_for_workers(responder, 1);
	const fcgi::reply got = ask_once(where, environment, row.body);
	expect_answer(got, html_header + row.answer);
	if (size + row.parameter.size() + 1 < environment_value_limit) {
		expect_program_says(row.program, environment, row.body, got.out);
	}
	EXPECT_EQ(responder.workers(), workers);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.log(), "");
}

// Every form a number takes (decimal, hexadecimal, a long fraction, a long
// exponent, leading zeros), as first and as second operand, up to the
// parameter bound: the answer the CGI program gives, and no worker lost.
TEST(responder_sandbox, answers_numbers_as_long_as_the_parameter_bound)
{
	// clang-format off
	const long_number_case cases[] = {
		{"decimal first", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("", size - 2, '9') + "+1"; }, "", "inf"},
		{"decimal second", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("1-", size, '9'); }, "", "-inf"},
		{"hexadecimal first", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("0x", size - 2, 'f') + "-1"; }, "", "inf"},
		{"hexadecimal second", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("-1-0X", size, 'F'); }, "", "-inf"},
		{"long fraction first", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("0.", size - 2, '9') + "+0"; }, "", "1.000000"},
		{"long fraction second", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("1+0.", size - 1, '0') + "1"; }, "", "1.000000"},
		{"hexadecimal fraction first", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("0x1.", size - 4, '0') + "p1+0"; }, "", "2.000000"},
		{"long exponent second", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("2+1e", size - 1, '0') + "1"; }, "", "12.000000"},
		{"leading zeros first", "querycalc", "QUERY_STRING",
		 [](std::size_t size) { return padded("", size - 3, '0') + "3+4"; }, "", "7.000000"},
		{"long content length", "formcalc", "CONTENT_LENGTH",
		 [](std::size_t size) { return padded("", size - 1, '0') + "3"; }, "3+4", "7.000000"},
	};
	// clang-format on
	for (const long_number_case &row : cases) {
		for (const std::size_t size : long_number_sizes(row)) {
			SCOPED_TRACE(row.name + ", " + std::to_string(size) + " bytes");
			expect_long_number_answered(row, size);
		}
	}
}

// --- Memory ------------------------------------------------------------------

// What docs/responder.md's memory row allows each connection beyond the
// worker's resting memory, on top of the parameter values it holds: its state
// and bookkeeping, and each of its two values rounded up to whole pages.
constexpr std::size_t connection_allowance_kib = 12;

// A process's resident anonymous memory, in KiB: what it allocated and
// touched, without the program's shared pages.
std::size_t anonymous_kib(pid_t pid)
{
	const std::string field = process_status_field(pid, "RssAnon");
	return field.empty() ? 0 : static_cast<std::size_t>(std::stoul(field));
}

// Waits until `pid`'s anonymous memory has not changed for half a second (or
// 10 s pass), so a worker still working through its input is not measured
// half way; returns the last reading.
std::size_t settled_anonymous_kib(pid_t pid)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	std::size_t last = anonymous_kib(pid);
	for (int still = 0; still < 5 && std::chrono::steady_clock::now() < deadline;) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		const std::size_t now = anonymous_kib(pid);
		still = now == last ? still + 1 : 0;
		last = now;
	}
	return last;
}

// The sanitizer's allocator keeps freed blocks in quarantine and maps its
// own shadow memory, so a worker's memory is measured in the plain build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool memory_is_measurable = false;
#else
constexpr bool memory_is_measurable = true;
#endif

// `count` connections to `where`, each sent `bytes`; none when one cannot
// be made.
std::vector<int> connect_and_send(const std::string &where, std::size_t count, const std::string &bytes)
{
	std::vector<int> held;
	for (std::size_t i = 0; i < count; ++i) {
		const int fd = connect_when_listening(where);
		if (fd >= 0) {
			held.push_back(fd);
		}
		if (fd < 0 || !send_all(fd, bytes)) {
			ADD_FAILURE() << "cannot reach the responder with connection " << i;
			break;
		}
	}
	return held;
}

void close_all(const std::vector<int> &fds)
{
	for (const int fd : fds) {
		::close(fd);
	}
}

// A responder with one worker on a Unix socket, and that worker's resting
// memory after one request.
struct measured_responder {
	scratch_folder folder;
	std::string where = "unix:" + folder.path() + "/responder.sock";
	responder_process process;
	pid_t worker = -1;
	std::size_t resting_kib = 0;

	explicit measured_responder(const std::vector<std::string> &flags)
	    : process({with_flags({"--listen", where, "--workers", "1"}, flags)})
	{
		expect_sum(ask_sum(where));
		const std::vector<pid_t> workers = wait_for_workers(process, 1);
		if (workers.size() == 1) {
			worker = workers[0];
			resting_kib = settled_anonymous_kib(worker);
		}
	}

	static std::vector<std::string> with_flags(std::vector<std::string> base,
	                                           const std::vector<std::string> &flags)
	{
		base.insert(base.end(), flags.begin(), flags.end());
		return base;
	}
};

// The worker's memory now, once settled, is at most `extra_kib` above its
// resting memory.
void expect_memory_within(const measured_responder &responder, std::size_t extra_kib)
{
	EXPECT_LE(settled_anonymous_kib(responder.worker), responder.resting_kib + extra_kib)
	        << "resting at " << responder.resting_kib << " KiB";
}

// The same worker still answers, and the responder stops cleanly.
void expect_still_serving(measured_responder &responder)
{
	expect_sum(ask_sum(responder.where));
	EXPECT_EQ(responder.process.workers(), std::vector<pid_t>{responder.worker});
	EXPECT_EQ(responder.process.stop(SIGTERM), 0);
}

// Many kept greeter requests in a row: far more answers than a socket holds.
std::string pipelined_greetings(std::size_t size)
{
	fcgi::request greeting;
	greeting.keep_conn = true;
	greeting.params = {{"SCRIPT_NAME", "/greeter"}};
	const std::string one = fcgi::encode(greeting);
	std::string pipelined;
	while (pipelined.size() + one.size() <= size) {
		pipelined += one;
	}
	return pipelined;
}

// Peers that pipeline 64 KiB of requests each, far more answers than their
// sockets hold, and never read them cost a worker its connection allowance
// each, nothing more: what a peer sends beyond what its answers have room
// for stays in its socket.
TEST(responder_memory, holds_peers_that_never_read_to_the_stated_bound)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	measured_responder responder({});
	ASSERT_GT(responder.worker, 0);
	constexpr std::size_t peers = 300;
	const std::vector<int> held =
	        connect_and_send(responder.where, peers, pipelined_greetings(std::size_t{64} * 1024));
	ASSERT_EQ(held.size(), peers);
	const bool all_answered = std::all_of(held.begin(), held.end(),
	                                      [](int fd) { return readable_within(fd, answer_timeout_ms); });
	EXPECT_TRUE(all_answered) << "a peer got no answer at all";
	expect_memory_within(responder, peers * connection_allowance_kib);
	close_all(held);
	expect_still_serving(responder);
	EXPECT_EQ(responder.process.log(), "");
}

const std::string overloaded_answer = "Status: 503 Service Unavailable\r\nRetry-After: 1\r\n"
                                      "Content-Type: text/plain\r\n\r\n"
                                      "too many request parameters in flight; try again\n";

// Ends the stalled request on each of `fds` with `rest` and counts the
// answers: how many were served, and how many refused with 503.
std::pair<std::size_t, std::size_t> finish_stalled(const std::vector<int> &fds, const std::string &rest)
{
	std::size_t served = 0;
	std::size_t refused = 0;
	for (const int fd : fds) {
		const fcgi::reply got = fcgi::exchange(fd, rest, 1, answer_timeout_ms);
		served += static_cast<std::size_t>(got.ended && got.out == sum_answer);
		refused += static_cast<std::size_t>(got.ended && got.out == overloaded_answer);
	}
	return {served, refused};
}

// The log holds lines on requests refused for a `budget` of bytes, and
// nothing else.
void expect_only_refusals_logged(const std::string &log, const std::string &budget)
{
	const std::size_t lines = count_lines(log, "would pass --max-params-memory (" + budget + " bytes)");
	EXPECT_GE(lines, 1U) << log;
	EXPECT_EQ(count_lines(log, "fcgi-responder["), lines) << log;
}

// Requests that send a 1 MiB QUERY_STRING and never end their PARAMS: the
// worker holds no more than --max-params-memory of them; the others are
// answered 503 once they end, with a log line at most each second.
TEST(responder_memory, holds_stalled_parameters_to_the_budget)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	constexpr std::size_t budget = std::size_t{16} << 20;
	measured_responder responder({"--max-params-memory", std::to_string(budget)});
	ASSERT_GT(responder.worker, 0);
	constexpr std::size_t value_size = (std::size_t{1} << 20) - 64;
	fcgi::request stalled;
	stalled.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"},
	                  {"QUERY_STRING", padded("3+4", value_size, ' ')}};
	const std::string bytes = fcgi::encode(stalled);
	// Everything up to the empty PARAMS record that would end the stream.
	const std::size_t cut = bytes.size() - 2 * fcgi::record(fcgi::type::params, 1, "").size();
	constexpr std::size_t peers = 200;
	const std::vector<int> held = connect_and_send(responder.where, peers, bytes.substr(0, cut));
	ASSERT_EQ(held.size(), peers);
	const bool all_read = std::all_of(held.begin(), held.end(), peer_read_everything);
	EXPECT_TRUE(all_read);
	expect_memory_within(responder, peers * connection_allowance_kib + budget / 1024);

	const auto [served, refused] = finish_stalled(held, bytes.substr(cut));
	close_all(held);
	EXPECT_EQ(served, budget / value_size);
	EXPECT_EQ(refused, peers - budget / value_size);
	expect_still_serving(responder);
	expect_only_refusals_logged(responder.process.log(), "16777216");
}

// Stalled requests with QUERY_STRING values of 64 to 127 KiB, as many as the
// budget takes, then every other one closed and the budget filled again with
// longer values, several times: whatever order values come and go
// in, the worker's anonymous memory stays within its resting memory, the
// connections' allowance and the budget. (Values that came from the heap
// left holes the next, larger ones did not fit in.)
TEST(responder_memory, holds_values_closed_in_any_order_to_the_budget)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	constexpr std::size_t budget = std::size_t{16} << 20;
	measured_responder responder({"--max-params-memory", std::to_string(budget)});
	ASSERT_GT(responder.worker, 0);
	// The same sizes every run.
	std::minstd_rand sizes(27); // NOLINT(cert-msc32-c,cert-msc51-cpp)
	const std::string end_of_params = fcgi::record(fcgi::type::params, 1, "");
	// One stalled request: everything but the records that end its PARAMS
	// and its body.
	const auto stalled_bytes = [&](std::size_t size) {
		fcgi::request stalled;
		stalled.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"},
		                  {"QUERY_STRING", padded("3+4", size, ' ')}};
		const std::string bytes = fcgi::encode(stalled);
		return bytes.substr(0, bytes.size() - 2 * end_of_params.size());
	};
	std::vector<int> held;
	std::size_t most_open = 0;
	constexpr std::size_t peers_per_round = 200;
	for (std::size_t round = 0; round < 6; ++round) {
		// Each round's values a little longer than the last's: none fits
		// in the room an earlier one left.
		std::uniform_int_distribution<std::size_t> kib(64 + round * 10, 73 + round * 10);
		for (std::size_t i = 0; i < peers_per_round; ++i) {
			const std::vector<int> one =
			        connect_and_send(responder.where, 1, stalled_bytes(kib(sizes) * 1024 - 16));
			held.insert(held.end(), one.begin(), one.end());
		}
		ASSERT_TRUE(std::all_of(held.begin(), held.end(), peer_read_everything));
		most_open = std::max(most_open, held.size());
		SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(held.size()) +
		             " connections");
		expect_memory_within(responder, most_open * connection_allowance_kib + budget / 1024);
		std::vector<int> kept;
		for (std::size_t i = 0; i < held.size(); ++i) {
			if (i % 2 == 0) {
				::close(held[i]);
			} else {
				kept.push_back(held[i]);
			}
		}
		held = kept;
	}
	close_all(held);
	expect_still_serving(responder);
}

// A memory cgroup of the test's own (cgroup v1, under the test's memory
// cgroup), with a limit; removed when the object goes, once empty. Creating
// one needs root and a writable v1 memory hierarchy: path() is empty
// otherwise.
class memory_cgroup {
      public:
	explicit memory_cgroup(std::uint64_t limit)
	{
		std::ifstream list("/proc/self/cgroup");
		std::string own;
		for (std::string line; std::getline(list, line);) {
			const std::size_t second = line.find(':', line.find(':') + 1);
			if (second != std::string::npos &&
			    line.substr(line.find(':') + 1, second - line.find(':') - 1) == "memory") {
				own = line.substr(second + 1);
			}
		}
		const std::string mount = "/sys/fs/cgroup/memory";
		if (::geteuid() != 0 || own.empty() || !fs::exists(mount + "/memory.limit_in_bytes")) {
			return;
		}
		const std::string folder = mount + (own == "/" ? "" : own) + "/fcgi-responder-test-" +
		                           std::to_string(::getpid());
		std::error_code failed;
		if (!fs::create_directory(folder, failed)) {
			return;
		}
		path_ = folder;
		write("memory.limit_in_bytes", std::to_string(limit));
		// No swap to hide a process past the limit in, where there is any.
		if (fs::exists(path_ + "/memory.memsw.limit_in_bytes")) {
			write("memory.memsw.limit_in_bytes", std::to_string(limit));
		}
	}
	memory_cgroup(const memory_cgroup &) = delete;
	memory_cgroup &operator=(const memory_cgroup &) = delete;
	~memory_cgroup()
	{
		for (int tries = 0; !path_.empty() && tries < 100 && ::rmdir(path_.c_str()) != 0; ++tries) {
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}

	[[nodiscard]] const std::string &path() const
	{
		return path_;
	}
	// A number from one of the group's files, or from a "NAME VALUE" line in it.
	[[nodiscard]] std::uint64_t read(const std::string &file, const std::string &name = {}) const
	{
		std::ifstream in(path_ + "/" + file);
		for (std::string line; std::getline(in, line);) {
			if (name.empty()) {
				return std::stoull(line);
			}
			if (line.rfind(name + " ", 0) == 0) {
				return std::stoull(line.substr(name.size() + 1));
			}
		}
		return UINT64_MAX;
	}
	// A responder started inside the group: a shell joins it, then becomes
	// the responder, so the responder reads the group's limit as it starts.
	[[nodiscard]] responder_process::setup responder(const std::vector<std::string> &flags) const
	{
		std::string command =
		        "echo $$ > " + path_ + "/cgroup.procs && exec " + responder_process::program();
		for (const std::string &flag : flags) {
			command += " '" + flag + "'";
		}
		responder_process::setup how{{"-c", command}, "/bin/sh"};
		how.stderr_is_journal = true;
		return how;
	}

      private:
	void write(const std::string &file, const std::string &value) const
	{
		std::ofstream out(path_ + "/" + file);
		out << value;
	}

	std::string path_;
};

// Clients that ask querycalc on kept connections, one after another, from
// threads of their own until the object goes; an answer missing or wrong is
// a failure, and the client connects again.
class honest_clients {
      public:
	honest_clients(const std::string &where, std::size_t count)
	{
		clients_.reserve(count);
		for (std::size_t i = 0; i < count; ++i) {
			clients_.emplace_back([this, where] { run(where); });
		}
	}
	honest_clients(const honest_clients &) = delete;
	honest_clients &operator=(const honest_clients &) = delete;
	~honest_clients()
	{
		stop();
	}
	void stop()
	{
		done_ = true;
		for (std::thread &client : clients_) {
			if (client.joinable()) {
				client.join();
			}
		}
	}
	[[nodiscard]] std::size_t answers() const
	{
		return answers_;
	}
	[[nodiscard]] std::size_t failures() const
	{
		return failures_;
	}

      private:
	void run(const std::string &where)
	{
		int fd = connect_when_listening(where);
		while (!done_) {
			const fcgi::reply got = fcgi::exchange(fd, fcgi::encode(query_request("3+4", true)),
			                                       1, answer_timeout_ms);
			if (got.ended && got.out == sum_answer) {
				++answers_;
				continue;
			}
			++failures_;
			::close(fd);
			fd = connect_when_listening(where);
		}
		::close(fd);
	}

	std::atomic<bool> done_{false};
	std::atomic<std::size_t> answers_{0};
	std::atomic<std::size_t> failures_{0};
	std::vector<std::thread> clients_;
};

// `count` connections to `where` that each send a querycalc request with a
// QUERY_STRING of `size` bytes and never end its PARAMS.
std::vector<int> stall_parameters(const std::string &where, std::size_t count, std::size_t size)
{
	fcgi::request stalled;
	stalled.params = {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"QUERY_STRING", padded("3+4", size, ' ')}};
	const std::string bytes = fcgi::encode(stalled);
	const std::size_t cut = bytes.size() - 2 * fcgi::record(fcgi::type::params, 1, "").size();
	return connect_and_send(where, count, bytes.substr(0, cut));
}

// Two honest clients ask on kept connections while 200 peers stall with a
// QUERY_STRING of about 1 MiB each: every answer right. Returns how many.
std::size_t answer_honest_clients_among_stalled_peers(const std::string &where)
{
	honest_clients honest(where, 2);
	const std::vector<int> held = stall_parameters(where, 200, 1000000);
	EXPECT_EQ(held.size(), 200U);
	EXPECT_TRUE(std::all_of(held.begin(), held.end(), peer_read_everything));
	std::this_thread::sleep_for(std::chrono::seconds(2));
	honest.stop();
	close_all(held);
	EXPECT_GT(honest.answers(), 0U);
	EXPECT_EQ(honest.failures(), 0U);
	return honest.answers();
}

// The group never met its limit: no OOM kill, no charge refused.
void expect_no_oom(const memory_cgroup &group, std::uint64_t limit)
{
	EXPECT_EQ(group.read("memory.oom_control", "oom_kill"), 0U);
	EXPECT_EQ(group.read("memory.failcnt"), 0U);
	EXPECT_LT(group.read("memory.max_usage_in_bytes"), limit);
}

// The deployment's shape: 64 MiB, 2 workers, default flags. The connections
// and the budget follow the limit (the start-up line says so), and 200 peers
// that each send a QUERY_STRING of about 1 MiB and stall cost no worker its
// life, while two honest clients on kept connections get every answer right.
TEST(responder_memory, stays_within_its_cgroups_memory_limit)
{
	if (!memory_is_measurable) {
		GTEST_SKIP() << "memory is measured without the sanitizer";
	}
	constexpr std::uint64_t limit = std::uint64_t{64} << 20;
	const memory_cgroup group(limit);
	if (group.path().empty()) {
		GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy to make a group in";
	}
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process responder(group.responder({"--listen", where, "--workers", "2"}));
	const std::vector<pid_t> workers = wait_for_workers(responder, 2);
	ASSERT_EQ(workers.size(), 2U);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.log(), "<6>started 2 workers (as given), --max-connections 197 each (the "
	                           "default 1024 cut to fit), --max-params-memory 1048576 bytes each (the "
	                           "default 67108864 cut to fit); memory bound 50216960 bytes, within 3/4 "
	                           "of the cgroup's memory limit of 67108864 bytes\n");

	const std::size_t answered = answer_honest_clients_among_stalled_peers(where);
	expect_no_oom(group, limit);
	EXPECT_EQ(responder.workers(), workers);
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	RecordProperty("honest_answers", std::to_string(answered));
	RecordProperty("peak_kib", std::to_string(group.read("memory.max_usage_in_bytes") / 1024));
}

// A limit too small for the workers asked for, even with the fewest
// connections, is an error at the start, not an OOM kill later; given
// figures that fit start.
TEST(responder_memory, refuses_to_start_under_a_limit_too_small)
{
	const memory_cgroup group(std::uint64_t{16} << 20);
	if (group.path().empty()) {
		GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy to make a group in";
	}
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process refused(group.responder({"--listen", where, "--workers", "2"}));
	EXPECT_EQ(refused.wait_for_exit(), 2);
	EXPECT_EQ(refused.log(), "<3>the cgroup's memory limit of 16777216 bytes is too small: 2 workers "
	                         "with 64 connections and 1048576 bytes of parameters each, the least "
	                         "with --workers as given, need 19709952 bytes, more than 3/4 of it; give "
	                         "less, or a larger limit\n");
	responder_process told(group.responder({"--listen", where, "--workers", "1", "--max-connections",
	                                        "64", "--max-params-memory", "1048576"}));
	expect_sum(ask_sum(where));
	EXPECT_EQ(told.stop(SIGTERM), 0);
}

// Asks GET_VALUES for FCGI_MAX_CONNS and returns as many bytes of the
// answer as a record with `expected` as its value takes.
std::string ask_max_connections(const std::string &where, const std::string &expected)
{
	const int fd = connect_when_listening(where);
	if (fd < 0 ||
	    !send_all(fd, fcgi::record(fcgi::type::get_values, 0, fcgi::pair("FCGI_MAX_CONNS", "")))) {
		return "no connection";
	}
	std::string got(
	        fcgi::record(fcgi::type::get_values_result, 0, fcgi::pair("FCGI_MAX_CONNS", expected)).size(),
	        '\0');
	std::size_t have = 0;
	while (have < got.size() && readable_within(fd, answer_timeout_ms)) {
		const ssize_t read = ::read(fd, got.data() + have, got.size() - have);
		if (read <= 0) {
			break;
		}
		have += static_cast<std::size_t>(read);
	}
	::close(fd);
	return got.substr(0, have);
}

// With default flags, a limit too small for a worker per core with 1024
// connections each is no reason to refuse: the connections shrink to fit.
// One core (the responder's affinity, set before it starts) in 32 MiB: 3/4
// is 24 MiB; less the supervisor's 2624 KiB and the worker's 120 KiB and
// 1 MiB of parameters, room for 185 connections of 112 KiB. GET_VALUES
// reports them, so the figure the line names is the one in force.
TEST(responder_memory, fits_the_default_connections_within_a_small_limit)
{
	const memory_cgroup group(std::uint64_t{32} << 20);
	if (group.path().empty()) {
		GTEST_SKIP() << "needs root and a cgroup v1 memory hierarchy to make a group in";
	}
	const std::string where = "127.0.0.1:" + std::to_string(free_port());
	responder_process::setup how = group.responder({"--listen", where});
	how.arguments.back().insert(how.arguments.back().find("&& exec ") + 8, "taskset -c 0 ");
	responder_process responder(how);
	ASSERT_EQ(wait_for_workers(responder, 1).size(), 1U);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder.log(), "<6>started 1 worker (the default), --max-connections 185 each (the "
	                           "default 1024 cut to fit), --max-params-memory 1048576 bytes each (the "
	                           "default 67108864 cut to fit); memory bound 25075712 bytes, within 3/4 "
	                           "of the cgroup's memory limit of 33554432 bytes\n");
	EXPECT_EQ(ask_max_connections(where, "185"),
	          fcgi::record(fcgi::type::get_values_result, 0, fcgi::pair("FCGI_MAX_CONNS", "185")));
	EXPECT_EQ(responder.stop(SIGTERM), 0);
}

// One socket's memory as ss(8) reports it (skmem): what its queues hold
// (r, t, w) and their caps (rb, tb), in bytes.
struct socket_memory {
	bool found = false;
	std::uint64_t received = 0;
	std::uint64_t receive_cap = 0;
	std::uint64_t sending = 0;
	std::uint64_t send_cap = 0;
	std::uint64_t queued = 0;
};

// The first socket `ss -mnH` lists with `filter`, with its memory.
socket_memory ss_memory(const std::vector<std::string> &filter)
{
	std::vector<std::string> arguments{"-mnH"};
	arguments.insert(arguments.end(), filter.begin(), filter.end());
	responder_process ss({arguments, "/usr/bin/ss"});
	socket_memory found;
	if (ss.wait_for_exit() != 0) {
		return found;
	}
	const std::string text = ss.output();
	const std::size_t skmem = text.find("skmem:(");
	if (skmem == std::string::npos) {
		return found;
	}
	found.found = true;
	const auto field = [&](const std::string &name) -> std::uint64_t {
		const std::size_t at = text.find(name, skmem);
		return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + name.size()));
	};
	found.received = field("(r");
	found.receive_cap = field(",rb");
	found.sending = field(",t");
	found.send_cap = field(",tb");
	found.queued = field(",w");
	return found;
}

// Sends `bytes` on `fd` until the kernel takes no more for a while or all
// is sent, then waits until what the peer still holds unsent or unread
// (SIOCOUTQ) stops changing: the responder has stopped reading. Returns what
// the peer holds then.
int send_until_settled(int fd, const std::string &bytes)
{
	const int flags = ::fcntl(fd, F_GETFL);
	EXPECT_EQ(::fcntl(fd, F_SETFL, flags | O_NONBLOCK), 0);
	constexpr int quiet_rounds = 10;
	std::size_t sent = 0;
	int held = -1;
	for (int quiet = 0, rounds = 0; quiet < quiet_rounds && rounds < 500; ++rounds) {
		const ssize_t put = sent < bytes.size() ? ::send(fd, bytes.data() + sent, bytes.size() - sent,
		                                                 MSG_NOSIGNAL)
		                                        : 0;
		sent += put > 0 ? static_cast<std::size_t>(put) : 0;
		int now = -1;
		EXPECT_EQ(::ioctl(fd, SIOCOUTQ, &now), 0);
		quiet = put <= 0 && now == held ? quiet + 1 : 0;
		held = now;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return held;
}

struct buffer_case {
	std::string name;
	bool over_tcp;
	// A TCP socket handed over on standard input with the peer's connection
	// already in its queue, made before the responder set any cap.
	bool connected_before_the_start = false;
};

// The caps, as docs/responder.md states them: the kernel's doubling of the
// 32 KiB and 8 KiB asked, and one write of at most 4 KiB past the send cap.
constexpr std::uint64_t receive_cap = std::uint64_t{64} * 1024;
constexpr std::uint64_t send_cap = std::uint64_t{16} * 1024;
constexpr std::uint64_t one_write = std::uint64_t{4} * 1024;

// The responder's socket for the peer: over TCP the one whose local port is
// the responder's, over a Unix socket the one whose local address is its
// path.
socket_memory responders_socket(const buffer_case &row, int port, const std::string &path)
{
	if (row.over_tcp) {
		return ss_memory({"-t", "state", "established", "( sport = :" + std::to_string(port) + " )"});
	}
	return ss_memory({"-x", "src", path});
}

// Within the caps, with answers waiting. Over a Unix socket, a sender's
// bytes count against its own socket (t), and there is no window.
void expect_capped(const buffer_case &row, const socket_memory &held)
{
	EXPECT_EQ(held.send_cap, send_cap) << row.name;
	const std::uint64_t waiting = row.over_tcp ? held.queued : held.sending;
	EXPECT_GT(waiting, 0U) << row.name << ": no answer waits";
	EXPECT_LE(waiting, send_cap + one_write) << row.name;
}

// Over TCP the input is capped too.
void expect_input_capped(const std::string &name, const socket_memory &held)
{
	EXPECT_EQ(held.receive_cap, receive_cap) << name;
	EXPECT_LE(held.received, receive_cap) << name;
}

// The responder for the row, listening at `where`, and the peer's
// connection to it, made before the start where the row says so.
std::pair<std::unique_ptr<responder_process>, int>
start_for_buffers(const buffer_case &row, int &port, const std::string &path, std::string &where)
{
	if (!row.connected_before_the_start) {
		port = free_port();
		where = row.over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path;
		auto responder = std::make_unique<responder_process>(
		        responder_process::setup{{"--workers", "1", "--listen", where}});
		return {std::move(responder), connect_when_listening(where)};
	}
	const int listener = listen_on_free_port(port);
	where = "127.0.0.1:" + std::to_string(port);
	const int fd = connect_tcp("127.0.0.1", port);
	responder_process::setup how{{"--workers", "1"}};
	how.standard_input = listener;
	auto responder = std::make_unique<responder_process>(how);
	::close(listener);
	// Once a later connection is answered, the worker has taken this one
	// from the queue, before any of its bytes are sent: what the kernel
	// took before the caps were set is not what they bound.
	expect_sum(ask_sum(where));
	return {std::move(responder), fd};
}

void expect_buffers_capped(const buffer_case &row)
{
	const scratch_folder folder;
	int port = 0;
	const std::string path = folder.path() + "/responder.sock";
	std::string where;
	auto [responder, fd] = start_for_buffers(row, port, path, where);
	ASSERT_GE(fd, 0) << row.name;
	EXPECT_GT(send_until_settled(fd, pipelined_greetings(std::size_t{1} << 20)), 0)
	        << row.name << ": the responder read every request";
	const socket_memory held = responders_socket(row, port, path);
	ASSERT_TRUE(held.found) << row.name << ": ss lists no socket of the responder's";
	expect_capped(row, held);
	if (row.over_tcp) {
		expect_input_capped(row.name, held);
	}
	::close(fd);
	expect_sum(ask_sum(where));
	EXPECT_EQ(responder->stop(SIGTERM), 0) << row.name;
	EXPECT_EQ(responder->log(), "") << row.name;
}

// A peer that pipelines 1 MiB of kept greeter requests and never reads an
// answer: the responder's socket for it, read with ss(8), is capped at
// 64 KiB of input and 16 KiB of answers, its queues stay within the caps
// but for one write, and the peer is left holding the rest of its requests.
TEST(responder_memory, caps_a_connections_socket_buffers)
{
	const buffer_case cases[] = {
	        {"TCP", true}, {"Unix socket", false}, {"TCP, connected before the start", true, true}};
	for (const buffer_case &row : cases) {
		expect_buffers_capped(row);
	}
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(count_lines(responder.log(), "fcgi-responder["), faults) << responder.log();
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
	EXPECT_EQ(responder.log(), "");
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
	EXPECT_EQ(responder.log(), "");
}

// The metrics endpoint's socket at `metrics` for a scraper that sent its
// request and has yet to read the answer (the endpoint holds it until the
// scraper closes, or for 5 s), with the answer waiting, read with ss(8).
// Its answer sent, the endpoint has shut its side down: over TCP the socket
// is no longer established, but still connected.
socket_memory metrics_socket_with_answer_waiting(const buffer_case &row, const std::string &metrics, int port,
                                                 const std::string &path)
{
	const int fd = connect_when_listening(metrics);
	const bool asked = fd >= 0 && send_all(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
	                   readable_within(fd, answer_timeout_ms);
	socket_memory held;
	if (asked) {
		held = row.over_tcp ? ss_memory({"-t", "state", "connected",
		                                 "( sport = :" + std::to_string(port) + " )"})
		                    : ss_memory({"-x", "src", path});
	}
	if (fd >= 0) {
		::close(fd);
	}
	return held;
}

void expect_metrics_buffers_capped(const buffer_case &row)
{
	const scratch_folder folder;
	const std::string where = "unix:" + folder.path() + "/responder.sock";
	const int port = free_port();
	const std::string path = folder.path() + "/metrics.sock";
	const std::string metrics = row.over_tcp ? "127.0.0.1:" + std::to_string(port) : "unix:" + path;
	responder_process responder({{"--listen", where, "--metrics-listen", metrics, "--workers", "1"}});
	const socket_memory held = metrics_socket_with_answer_waiting(row, metrics, port, path);
	ASSERT_TRUE(held.found) << row.name << ": no answer, or ss lists no socket of the metrics endpoint's";
	EXPECT_EQ(held.receive_cap, receive_cap) << row.name;
	EXPECT_EQ(held.send_cap, send_cap) << row.name;
	EXPECT_EQ(responder.stop(SIGTERM), 0) << row.name;
	EXPECT_EQ(responder.log(), "") << row.name;
}

// The metrics endpoint's connections are capped as a worker's are, as the
// memory bound counts them: over TCP through its listener, over a Unix
// socket, whose connections do not inherit the listener's sizes, each one.
TEST(responder_memory, caps_a_metrics_connections_socket_buffers)
{
	const buffer_case cases[] = {{"TCP", true}, {"Unix socket", false}};
	for (const buffer_case &row : cases) {
		expect_metrics_buffers_capped(row);
	}
}

} // namespace
