#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef FCGI_RESPONDER_VERSION
#define FCGI_RESPONDER_VERSION "unknown"
#endif

namespace {

constexpr const char *usage_text =
        "Usage: fcgi-responder [OPTION]...\n"
        "Serves greeter, querycalc and formcalc over FastCGI, choosing the program by the last\n"
        "segment of SCRIPT_NAME.\n"
        "\n"
        "Where it listens, the first that applies:\n"
        "  --listen unix:PATH     a Unix socket, created with --socket-mode (a stale socket\n"
        "                         file there is replaced; a live one is an error)\n"
        "  --listen HOST:PORT     TCP on a numeric IPv4 address, or [IPv6]:PORT\n"
        "  systemd socket activation (LISTEN_FDS=1, LISTEN_PID)\n"
        "  a listening socket on standard input (spawn-fcgi, lighttpd's bin-path,\n"
        "  systemd's StandardInput=socket)\n"
        "\n"
        "Options:\n"
        "  --socket-mode OCTAL    mode of a created Unix socket (default 0660); started as\n"
        "                         root, the socket belongs to --user and its group\n"
        "  --user NAME            account to serve as when started as root (default www-data,\n"
        "                         from /etc/passwd); the responder never serves as root\n"
        "  --workers N            worker processes (default: one per core, at most 256)\n"
        "  --max-connections N    connections per worker (default 1024); at the limit a worker\n"
        "                         stops accepting and new connections wait in the queue\n"
        "  --idle-timeout SECONDS time a connection gets, from its accept or the end of its\n"
        "                         last request, to complete its next request (default 30)\n"
        "  --help                 show this help and exit\n"
        "  --version              show the version and exit\n"
        "\n"
        "SIGTERM or SIGINT: stop accepting, finish the requests in flight (at most 10 s),\n"
        "then exit 0. SIGHUP is ignored. Problems are logged on standard error, one line each.\n";

bool parse_count(const char *text, unsigned long long lowest, unsigned long long highest,
                 unsigned long long &value)
{
	if (text[0] < '0' || text[0] > '9') {
		return false;
	}
	char *end = nullptr;
	errno = 0;
	value = std::strtoull(text, &end, 10);
	return errno == 0 && *end == '\0' && value >= lowest && value <= highest;
}

bool parse_mode(const char *text, mode_t &mode)
{
	if (text[0] < '0' || text[0] > '7') {
		return false;
	}
	char *end = nullptr;
	errno = 0;
	const unsigned long value = std::strtoul(text, &end, 8);
	if (errno != 0 || *end != '\0' || value > 0777) {
		return false;
	}
	mode = static_cast<mode_t>(value);
	return true;
}

parse_result usage_problem(const char *format, const char *detail)
{
	std::fputs("fcgi-responder: ", stderr);
	std::fprintf(stderr, format, detail);
	std::fputs("\nTry 'fcgi-responder --help'.\n", stderr);
	return parse_result::bad_usage;
}

} // namespace

parse_result parse_options(int argc, char **argv, responder_options &options)
{
	for (int i = 1; i < argc; ++i) {
		const char *flag = argv[i];
		if (std::strcmp(flag, "--help") == 0) {
			std::fputs(usage_text, stdout);
			return parse_result::done;
		}
		if (std::strcmp(flag, "--version") == 0) {
			std::fputs("fcgi-responder " FCGI_RESPONDER_VERSION "\n", stdout);
			return parse_result::done;
		}
		// Every other flag takes a value, as "--flag VALUE" or "--flag=VALUE".
		const char *value = nullptr;
		std::size_t name_size = std::strlen(flag);
		if (const char *equals = std::strchr(flag, '='); equals != nullptr) {
			name_size = static_cast<std::size_t>(equals - flag);
			value = equals + 1;
		}
		const auto is = [&](const char *name) {
			return std::strlen(name) == name_size && std::strncmp(flag, name, name_size) == 0;
		};
		if (!is("--listen") && !is("--socket-mode") && !is("--user") && !is("--workers") &&
		    !is("--max-connections") && !is("--idle-timeout")) {
			return usage_problem("unknown option '%s'", flag);
		}
		if (value == nullptr) {
			if (i + 1 == argc) {
				return usage_problem("option '%s' needs a value", flag);
			}
			value = argv[++i];
		}

		unsigned long long count = 0;
		if (is("--listen")) {
			options.listen = value;
		} else if (is("--user")) {
			options.user = value;
		} else if (is("--socket-mode")) {
			if (!parse_mode(value, options.socket_mode)) {
				return usage_problem(
				        "--socket-mode wants an octal mode such as 0660, not '%s'", value);
			}
		} else if (is("--workers")) {
			if (!parse_count(value, 1, most_workers, count)) {
				return usage_problem("--workers wants a number from 1 to 256, not '%s'",
				                     value);
			}
			options.workers = static_cast<unsigned>(count);
		} else if (is("--max-connections")) {
			if (!parse_count(value, 1, most_connections, count)) {
				return usage_problem(
				        "--max-connections wants a number from 1 to 65536, not '%s'", value);
			}
			options.max_connections = static_cast<std::size_t>(count);
		} else {
			if (!parse_count(value, 1, longest_idle_timeout_seconds, count)) {
				return usage_problem("--idle-timeout wants seconds from 1 to 86400, not '%s'",
				                     value);
			}
			options.idle_timeout_seconds = static_cast<unsigned>(count);
		}
	}
	return parse_result::run;
}
