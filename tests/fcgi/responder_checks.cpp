#include "responder_checks.h"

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

namespace fcgi = fcgi_client;

// The account a responder started as root serves as.
std::optional<uid_t> serving_uid()
{
	if (::geteuid() != 0) {
		return std::nullopt;
	}
	const passwd *account = ::getpwnam("www-data");
	return account != nullptr ? std::optional<uid_t>(account->pw_uid) : std::nullopt;
}

fcgi::request query_request(const std::string &query, bool keep_conn)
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
                                    const std::vector<pid_t> &gone)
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
