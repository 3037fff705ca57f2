#include "listen.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.h"
#include "limits/socket_buffers.h"

namespace {

// Where systemd puts the first socket it passes.
constexpr int systemd_first_fd = 3;
constexpr const char *unix_prefix = "unix:";
// Names the flag: --allow-from, or --metrics-allow-from for the metrics.
constexpr const char *allow_from_not_unix =
        "%s applies to TCP only; a Unix socket's access is its file mode and owner "
        "(--socket-mode, --user)";

bool is_unix_path(const char *where)
{
	return std::strncmp(where, unix_prefix, std::strlen(unix_prefix)) == 0;
}

int fail(const char *format, const char *detail, int error = 0)
{
	std::fputs(startup_error_prefix(), stderr);
	std::fprintf(stderr, format, detail);
	if (error != 0) {
		std::fprintf(stderr, ": %s", std::strerror(error));
	}
	std::fputc('\n', stderr);
	return -1;
}

bool refuse(const char *format, const char *detail, int error = 0)
{
	(void)fail(format, detail, error);
	return false;
}

bool is_listening_socket(int fd)
{
	int accepting = 0;
	socklen_t size = sizeof accepting;
	return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting != 0;
}

// Workers share the socket and all wait on it: it must never block. The
// buffers of the connections it brings are capped (socket_buffers.h): a
// socket made here gets the sizes before it listens, an inherited one
// before any worker accepts, so every handshake offers the capped window.
int make_ready(int fd)
{
	const int flags = ::fcntl(fd, F_GETFL);
	if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
	    ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !cap_socket_buffers(fd)) {
		const int error = errno;
		::close(fd);
		return fail("cannot set up the listening socket%s", "", error);
	}
	return fd;
}

int start_listening(int fd, const char *where)
{
	if (make_ready(fd) < 0) {
		return -1;
	}
	if (::listen(fd, SOMAXCONN) != 0) {
		const int error = errno;
		::close(fd);
		return fail("cannot listen on %s", where, error);
	}
	return fd;
}

// Something already at `path` is replaced only when it is a socket nobody
// listens on any more, left behind by a responder that stopped.
bool clear_stale_socket(const char *path, const sockaddr_un &address)
{
	struct stat status {};
	if (::lstat(path, &status) != 0) {
		return errno == ENOENT || refuse("cannot check %s", path, errno);
	}
	if (!S_ISSOCK(status.st_mode)) {
		return refuse("%s exists and is not a socket; not replacing it", path);
	}
	const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (probe < 0) {
		return refuse("cannot make a socket%s", "", errno);
	}
	const bool live = ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
	const int error = errno;
	::close(probe);
	if (live) {
		return refuse("%s is in use by a running server", path);
	}
	if (error != ECONNREFUSED) {
		return refuse("cannot check the socket %s", path, error);
	}
	return ::unlink(path) == 0 || refuse("cannot remove the stale socket %s", path, errno);
}

int listen_unix(const char *path, mode_t mode, const account *owner)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	const std::size_t length = std::strlen(path);
	if (length == 0 || length >= sizeof address.sun_path) {
		return fail("the socket path '%s' is empty or too long", path);
	}
	std::memcpy(address.sun_path, path, length);
	if (!clear_stale_socket(path, address)) {
		return -1;
	}
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return fail("cannot make a socket%s", "", errno);
	}
	// The socket file takes its mode from the umask at bind, so it never
	// exists with a wider one, and no chmod can be sent down a symlink.
	const mode_t old_mask = ::umask(~mode & 0777);
	const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
	const int bind_error = errno;
	(void)::umask(old_mask);
	if (bound != 0) {
		::close(fd);
		return fail("cannot bind %s", path, bind_error);
	}
	// Owned by the account that serves, and its group, so a web server
	// running as that account (Debian's www-data) can connect at 0660.
	if (owner != nullptr && ::lchown(path, owner->uid, owner->gid) != 0) {
		const int error = errno;
		::close(fd);
		return fail("cannot hand %s to the serving user", path, error);
	}
	return start_listening(fd, path);
}

int listen_tcp(const char *where)
{
	// "[v6 address]:port" or "v4 address:port", both numeric.
	char host[INET6_ADDRSTRLEN] = {};
	const char *port_text = nullptr;
	bool v6 = false;
	if (where[0] == '[') {
		const char *close = std::strchr(where, ']');
		if (close == nullptr || close[1] != ':' ||
		    static_cast<std::size_t>(close - where - 1) >= sizeof host) {
			return fail("cannot read '%s' as [IPv6 address]:PORT", where);
		}
		std::memcpy(host, where + 1, static_cast<std::size_t>(close - where - 1));
		port_text = close + 2;
		v6 = true;
	} else {
		const char *colon = std::strrchr(where, ':');
		if (colon == nullptr || static_cast<std::size_t>(colon - where) >= sizeof host) {
			return fail("cannot read '%s' as unix:PATH, HOST:PORT or [HOST]:PORT", where);
		}
		std::memcpy(host, where, static_cast<std::size_t>(colon - where));
		port_text = colon + 1;
	}
	char *end = nullptr;
	const unsigned long port = std::strtoul(port_text, &end, 10);
	if (port_text[0] < '0' || port_text[0] > '9' || *end != '\0' || port == 0 || port > 65535) {
		return fail("'%s' has no port from 1 to 65535", where);
	}

	sockaddr_storage address{};
	socklen_t address_size = 0;
	if (v6) {
		auto &in6 = reinterpret_cast<sockaddr_in6 &>(address);
		in6.sin6_family = AF_INET6;
		in6.sin6_port = htons(static_cast<std::uint16_t>(port));
		address_size = sizeof in6;
		if (::inet_pton(AF_INET6, host, &in6.sin6_addr) != 1) {
			return fail("'%s' is not a numeric IPv6 address", host);
		}
	} else {
		auto &in4 = reinterpret_cast<sockaddr_in &>(address);
		in4.sin_family = AF_INET;
		in4.sin_port = htons(static_cast<std::uint16_t>(port));
		address_size = sizeof in4;
		if (::inet_pton(AF_INET, host, &in4.sin_addr) != 1) {
			return fail("'%s' is not a numeric IPv4 address", host);
		}
	}
	const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return fail("cannot make a socket for %s", where, errno);
	}
	const int reuse = 1;
	if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
	    ::bind(fd, reinterpret_cast<const sockaddr *>(&address), address_size) != 0) {
		const int error = errno;
		::close(fd);
		return fail("cannot bind %s", where, error);
	}
	return start_listening(fd, where);
}

// The name fcgi-responder-metrics.socket gives its socket
// (FileDescriptorName=).
constexpr std::string_view metrics_fd_name = "metrics";

// The `index`th of the ':'-separated names in LISTEN_FDNAMES.
std::string_view fd_name(std::string_view names, int index)
{
	for (int i = 0; i < index && !names.empty(); ++i) {
		const std::size_t colon = names.find(':');
		names = colon == std::string_view::npos ? std::string_view() : names.substr(colon + 1);
	}
	return names.substr(0, names.find(':'));
}

// systemd's protocol: LISTEN_PID names this process, LISTEN_FDS counts the
// sockets from fd 3, LISTEN_FDNAMES names them. One is the FastCGI socket;
// a second one named "metrics" goes to `metrics`. Returns -2 when there are
// none.
int systemd_socket(int &metrics)
{
	const char *pid = std::getenv("LISTEN_PID");
	const char *count_text = std::getenv("LISTEN_FDS");
	if (pid == nullptr || count_text == nullptr || std::strtol(pid, nullptr, 10) != ::getpid()) {
		return -2;
	}
	const std::string count(count_text);
	const char *names_text = std::getenv("LISTEN_FDNAMES");
	const std::string names(names_text != nullptr ? names_text : "");
	(void)::unsetenv("LISTEN_PID");
	(void)::unsetenv("LISTEN_FDS");
	(void)::unsetenv("LISTEN_FDNAMES");
	if (count != "1" && count != "2") {
		return fail("systemd passed LISTEN_FDS=%s sockets; the responder takes one, and one named "
		            "'metrics'",
		            count.c_str());
	}
	int fastcgi = -1;
	for (int i = 0; i < (count == "2" ? 2 : 1); ++i) {
		const int fd = systemd_first_fd + i;
		if (!is_listening_socket(fd)) {
			return fail("a socket systemd passed is not listening%s", "");
		}
		int &role = fd_name(names, i) == metrics_fd_name ? metrics : fastcgi;
		if (role >= 0) {
			return fail("systemd passed two sockets of the same use (LISTEN_FDNAMES=%s)",
			            names.c_str());
		}
		role = make_ready(fd);
	}
	if (fastcgi < 0) {
		return fail("systemd passed only the metrics socket (LISTEN_FDNAMES=%s)", names.c_str());
	}
	return fastcgi;
}

// A listening socket on standard input: getpeername fails with ENOTCONN
// there, where a pipe or a file gives ENOTSOCK.
bool standard_input_listens()
{
	sockaddr_storage peer{};
	socklen_t size = sizeof peer;
	return ::getpeername(STDIN_FILENO, reinterpret_cast<sockaddr *>(&peer), &size) != 0 &&
	       errno == ENOTCONN && is_listening_socket(STDIN_FILENO);
}

// --allow-from names IP peers: on any other socket (a Unix socket, which its
// file mode guards) it would refuse everyone, so it is a usage error there.
// `flag` is the one that gave `allowed`.
int check_peer_family(int fd, const allow_list &allowed, const char *flag)
{
	if (fd < 0 || allowed.empty()) {
		return fd;
	}
	sockaddr_storage own{};
	socklen_t size = sizeof own;
	if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &size) != 0) {
		const int error = errno;
		::close(fd);
		return fail("cannot read the listening socket's address%s", "", error);
	}
	if (own.ss_family != AF_INET && own.ss_family != AF_INET6) {
		::close(fd);
		return fail(allow_from_not_unix, flag);
	}
	return fd;
}

int open_socket(const responder_options &options, const account *owner, int &systemd_metrics)
{
	systemd_metrics = -1;
	if (options.listen != nullptr) {
		return listen_at(options.listen, options.socket_mode, owner);
	}
	if (const int fd = systemd_socket(systemd_metrics); fd != -2) {
		return fd;
	}
	if (standard_input_listens()) {
		return make_ready(STDIN_FILENO);
	}
	return fail("nothing to listen on: give --listen unix:PATH or --listen HOST:PORT, or start the "
	            "responder with a listening socket on standard input or through systemd%s",
	            "");
}

} // namespace

int listen_at(const char *where, mode_t mode, const account *owner)
{
	if (is_unix_path(where)) {
		return listen_unix(where + std::strlen(unix_prefix), mode, owner);
	}
	return listen_tcp(where);
}

int open_listening_socket(const responder_options &options, const account *owner, int &systemd_metrics)
{
	// Refused before a socket file is made; an inherited socket is checked
	// once open.
	if (!options.allowed.empty() && options.listen != nullptr && is_unix_path(options.listen)) {
		return fail(allow_from_not_unix, "--allow-from");
	}
	return check_peer_family(open_socket(options, owner, systemd_metrics), options.allowed,
	                         "--allow-from");
}

int open_metrics_socket(const responder_options &options, const account *owner, int systemd_metrics)
{
	const allow_list &allowed = metrics_peers(options);
	const char *flag = options.metrics_allowed.empty() ? "--allow-from" : "--metrics-allow-from";
	if (options.metrics_listen == nullptr) {
		return check_peer_family(systemd_metrics, allowed, flag);
	}
	// --metrics-listen wins over a metrics socket from systemd.
	if (systemd_metrics >= 0) {
		::close(systemd_metrics);
	}
	if (!allowed.empty() && is_unix_path(options.metrics_listen)) {
		return fail(allow_from_not_unix, flag);
	}
	return check_peer_family(listen_at(options.metrics_listen, options.socket_mode, owner), allowed,
	                         flag);
}

void describe_listener(int fd, char *text, std::size_t size)
{
	sockaddr_storage address{};
	socklen_t length = sizeof address;
	char host[INET6_ADDRSTRLEN] = "?";
	if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
		(void)std::snprintf(text, size, "an inherited socket");
		return;
	}
	switch (address.ss_family) {
	case AF_INET: {
		const auto *inet = reinterpret_cast<const sockaddr_in *>(&address);
		(void)::inet_ntop(AF_INET, &inet->sin_addr, host, sizeof host);
		(void)std::snprintf(text, size, "%s:%u", host, static_cast<unsigned>(ntohs(inet->sin_port)));
		break;
	}
	case AF_INET6: {
		const auto *inet6 = reinterpret_cast<const sockaddr_in6 *>(&address);
		(void)::inet_ntop(AF_INET6, &inet6->sin6_addr, host, sizeof host);
		(void)std::snprintf(text, size, "[%s]:%u", host, static_cast<unsigned>(ntohs(inet6->sin6_port)));
		break;
	}
	case AF_UNIX: {
		const auto *local = reinterpret_cast<const sockaddr_un *>(&address);
		const std::size_t path_room = length > offsetof(sockaddr_un, sun_path)
		                                      ? length - offsetof(sockaddr_un, sun_path)
		                                      : 0;
		const std::string_view path(local->sun_path, strnlen(local->sun_path, path_room));
		(void)std::snprintf(text, size, "unix:%.*s", static_cast<int>(path.size()), path.data());
		break;
	}
	default:
		(void)std::snprintf(text, size, "a socket of family %d", static_cast<int>(address.ss_family));
		break;
	}
}
