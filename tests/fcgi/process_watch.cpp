/*
 * Reads processes through /proc and talks to sockets to see a responder from outside. Both process
 * readers take their fields from stat_fields, whose stream is empty for a process that is gone;
 * their extraction then fails and yields -1 or '\0'. holds_within is the polling loop that
 * peer_read_everything waits with, and metrics_text fetches the text that sample_value searches.
 * The functions keep no state between calls.
 */
#include "process_watch.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "responder_process.h"

namespace {

// The fields of /proc/PID/stat after the command's closing parenthesis
// (which the command itself may contain): the state is the first.
std::istringstream stat_fields(pid_t pid)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string line;
	std::getline(in, line);
	const std::size_t end = line.rfind(')');
	return std::istringstream(end == std::string::npos ? "" : line.substr(end + 1));
}

} // namespace

long long cpu_time_ms(pid_t pid)
{
	std::istringstream fields = stat_fields(pid);
	// utime and stime are the 14th and 15th fields; the state is the 3rd.
	std::string skipped;
	// Skips fields 3 to 13, eleven words, which leaves utime next.
	for (int field = 3; field < 14 && fields >> skipped; ++field) {
	}
	long long user = 0;
	long long system = 0;
	if (!(fields >> user >> system)) {
		return -1;
	}
	// Clock ticks to milliseconds: 250 ticks at 100 a second give 2500.
	return (user + system) * 1000 / ::sysconf(_SC_CLK_TCK);
}

char process_state(pid_t pid)
{
	std::istringstream fields = stat_fields(pid);
	char state = '\0';
	fields >> state;
	return state;
}

bool holds_within(const std::function<bool()> &done, int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!done()) {
		if (std::chrono::steady_clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

// A single send: a partial one counts as failure. MSG_NOSIGNAL keeps a closed peer from killing
// the process with SIGPIPE.
bool send_all(int fd, const std::string &bytes)
{
	return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::chrono::steady_clock::time_point>
watch_for_close(int fd, std::chrono::steady_clock::time_point until)
{
	for (;;) {
		// Worked out anew each round, so a peer that keeps sending can't push the deadline back.
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
		        until - std::chrono::steady_clock::now());
		pollfd watch{fd, POLLIN, 0};
		if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) != 1) {
			return std::nullopt;
		}
		char chunk[4096];
		if (::recv(fd, chunk, sizeof chunk, 0) <= 0) {
			return std::chrono::steady_clock::now();
		}
	}
}

bool peer_read_everything(int fd)
{
	int unread = 0;
	return holds_within([&] { return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0; }, 10000);
}

std::string metrics_text(const std::string &where)
{
	const int fd = connect_when_listening(where);
	if (fd < 0 || !send_all(fd, "GET /metrics HTTP/1.0\r\n\r\n")) {
		if (fd >= 0) {
			::close(fd);
		}
		return "";
	}
	std::string answer;
	char chunk[4096];
	pollfd watch{fd, POLLIN, 0};
	ssize_t got = 0;
	while (::poll(&watch, 1, 10000) == 1 && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
		answer.append(chunk, static_cast<std::size_t>(got));
	}
	::close(fd);
	const std::size_t body = answer.find("\r\n\r\n");
	return body == std::string::npos ? "" : answer.substr(body + 4);
}

long long sample_value(const std::string &text, const std::string &sample)
{
	// The newline and the space stop a match inside a longer name; both are skipped, with the
	// name, to reach the number.
	const std::size_t at = text.find("\n" + sample + " ");
	if (at == std::string::npos) {
		return -1;
	}
	return std::stoll(text.substr(at + sample.size() + 2));
}
