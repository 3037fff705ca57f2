/*
 * Turns the command line into a responder_options, or into a reason to stop. The main loop looks
 * each flag up in a table, finds its value in the same argument or the next, and passes both to a
 * switch that checks the value and stores it. Parsing ends at the first problem, reported on
 * standard error, or at a request for help or the version, so the options are complete only when
 * the result is parse_result::run. Limits that depend on several flags together are not checked
 * here.
 */
#include "options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/version.h"

namespace {

// Printed with fputs, not as a format, so a percent sign would need no doubling. Limits and
// defaults are spelled out by hand and have to follow the constants they describe.
constexpr const char *usage_text =
        "Usage: fcgi-responder [OPTION]...\n"
        "Serves greeter, querycalc and formcalc over FastCGI, choosing the program by the last\n"
        "segment of SCRIPT_NAME, or when that names none (Caddy and h2o pass it empty) by the\n"
        "last segment of PATH_INFO; any other name gets 404.\n"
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
        "  --metrics-listen WHERE serve the metrics over HTTP at unix:PATH, HOST:PORT or\n"
        "                         [IPv6]:PORT (GET /metrics, Prometheus's text format)\n"
        "  --socket-mode OCTAL    mode of a created Unix socket (default 0660); started as\n"
        "                         root, the socket belongs to --user and its group\n"
        "  --user NAME            account to serve as when started as root (default www-data,\n"
        "                         from /etc/passwd); the responder never serves as root\n"
        "  --workers N            worker processes, at most 256 (default: one per core it may\n"
        "                         run on, or its cgroup's CPU quota rounded up when fewer;\n"
        "                         fewer when they do not fit a memory limit, see below)\n"
        "  --max-connections N    connections per worker (default 1024, or down to 64 when they\n"
        "                         do not fit a memory limit); at the limit a worker stops\n"
        "                         accepting and new connections wait in the queue\n"
        "  --idle-timeout SECONDS time a connection gets, from its accept or the end of its\n"
        "                         last request, to complete its next request (default 30)\n"
        "  --max-params-memory BYTES\n"
        "                         QUERY_STRING and CONTENT_LENGTH bytes one worker holds for\n"
        "                         its requests in flight, all together (at least 1048576); a\n"
        "                         request that would pass it is answered 503 Service\n"
        "                         Unavailable. Default 67108864 (64 MiB). Under a cgroup\n"
        "                         memory limit, the supervisor (1 MiB + 16 x 100 KiB) and the\n"
        "                         workers, each 120 KiB + --max-connections x 112 KiB (12 KiB\n"
        "                         its own, 100 KiB the kernel's socket buffers) + this, are\n"
        "                         held within 3/4 of the limit: what no flag gives shrinks,\n"
        "                         this first (whole MiB, down to 1 MiB), then\n"
        "                         --max-connections, then --workers; flags given that cannot\n"
        "                         fit are an error at start\n"
        "  --allow-from ADDRESS[/PREFIX]\n"
        "                         serve only TCP peers from these addresses or networks\n"
        "                         (IPv4 or IPv6, repeatable, at most 64); others are closed\n"
        "                         at once. Set it whenever the TCP port can be reached from\n"
        "                         more than the web server in front: FastCGI has no\n"
        "                         authentication. Not for a Unix socket, which its file\n"
        "                         mode guards (default: every peer)\n"
        "  --metrics-allow-from ADDRESS[/PREFIX]\n"
        "                         serve the metrics only to these peers, in place of\n"
        "                         --allow-from's (the same forms; default: --allow-from's)\n"
        "  -h, --help             show this help and exit\n"
        "  -V, --version          show the version and exit\n"
        "\n"
        "Signals: SIGTERM, SIGINT or SIGQUIT: stop accepting, finish the requests in flight\n"
        "(at most 10 s), then exit 0. SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM and SIGPIPE\n"
        "are ignored: the flags are read once and the log is standard error.\n"
        "Problems are logged on standard error, one line each.\n";

// Reads a whole decimal number between lowest and highest, both included. On failure value may
// already be overwritten, as with 300 against a highest of 256, so callers pass a scratch variable
// and store it only on success.
bool parse_count(const char *text, unsigned long long lowest, unsigned long long highest,
                 unsigned long long &value)
{
	// strtoull would skip leading spaces and accept a sign, turning "-1" into the largest number.
	// Asking for a digit first rules that out, and the empty string too.
	if (text[0] < '0' || text[0] > '9') {
		return false;
	}
	char *end = nullptr;
	errno = 0;
	value = std::strtoull(text, &end, 10);
	// errno catches numbers too large for the type, and the test of *end catches trailing text:
	// "12x" stops at the x and is refused.
	return errno == 0 && *end == '\0' && value >= lowest && value <= highest;
}

// Reads an octal mode with or without a leading 0: "0660" and "660" both give 432 in decimal.
// Unlike parse_count, it leaves its result untouched on failure, so it can write straight into the
// options.
bool parse_mode(const char *text, mode_t &mode)
{
	if (text[0] < '0' || text[0] > '7') {
		return false;
	}
	char *end = nullptr;
	errno = 0;
	const unsigned long value = std::strtoul(text, &end, 8);
	// "0680" ends at the 8 and is refused for its trailing text; "1777" is refused because only
	// the nine permission bits are accepted.
	if (errno != 0 || *end != '\0' || value > 0777) {
		return false;
	}
	mode = static_cast<mode_t>(value);
	return true;
}

// The format must be one of this program's own strings with exactly one %s. What the user typed is
// passed only as detail, so percent signs in it are printed as they are.
parse_result usage_problem(const char *format, const char *detail)
{
	std::fputs(startup_error_prefix(), stderr);
	std::fprintf(stderr, format, detail);
	std::fputs("\nTry 'fcgi-responder --help'.\n", stderr);
	return parse_result::bad_usage;
}

enum class setting : std::uint8_t {
	listen,
	metrics_listen,
	socket_mode,
	user,
	workers,
	max_connections,
	idle_timeout,
	max_params_memory,
	allow_from,
	metrics_allow_from,
};

// Ties a flag's spelling to the case of take_value that handles it. A new flag needs an entry in
// the table, an enumerator, a case there and a line in the usage text.
struct value_flag {
	const char *name;
	setting sets;
};

constexpr value_flag value_flags[] = {
        {"--listen", setting::listen},
        {"--metrics-listen", setting::metrics_listen},
        {"--socket-mode", setting::socket_mode},
        {"--user", setting::user},
        {"--workers", setting::workers},
        {"--max-connections", setting::max_connections},
        {"--idle-timeout", setting::idle_timeout},
        {"--max-params-memory", setting::max_params_memory},
        {"--allow-from", setting::allow_from},
        {"--metrics-allow-from", setting::metrics_allow_from},
};

// The flag named by the first `size` bytes of `text`, or null.
const value_flag *find_flag(const char *text, std::size_t size)
{
	for (const value_flag &flag : value_flags) {
		// The text may go on past size, as in "--workers=4", where size is 9, so strcmp would not
		// do. Comparing lengths first keeps a shortened flag such as "--allow" from matching
		// "--allow-from".
		if (std::strlen(flag.name) == size && std::strncmp(text, flag.name, size) == 0) {
			return &flag;
		}
	}
	return nullptr;
}

// One more entry of an allow list, or the problem with it.
parse_result take_allowed(allow_list &list, const char *value, const char *full, const char *malformed)
{
	static_assert(allow_list::most_entries == 64, "the usage text says 64");
	// Asked before adding, so that one entry too many gets its own message instead of being called
	// malformed.
	if (list.full()) {
		return usage_problem(full, value);
	}
	if (!list.add(value)) {
		return usage_problem(malformed, value);
	}
	return parse_result::run;
}

// Takes one flag's value; a bad one is reported and ends parsing.
parse_result take_value(setting sets, const char *value, responder_options &options)
{
	// Holds a number until it has passed its range check, so a refused value never reaches the
	// options. A repeated flag overwrites the earlier value, except for the two allow lists, which
	// grow with each use.
	unsigned long long count = 0;
	switch (sets) {
	case setting::listen:
		options.listen = value;
		break;
	case setting::metrics_listen:
		options.metrics_listen = value;
		break;
	case setting::user:
		options.user = value;
		break;
	case setting::socket_mode:
		if (!parse_mode(value, options.socket_mode)) {
			return usage_problem("--socket-mode wants an octal mode such as 0660, not '%s'",
			                     value);
		}
		break;
	case setting::workers:
		// The range in the message is written by hand, here and in the cases below, and must be
		// kept equal to the constants passed to parse_count.
		if (!parse_count(value, 1, most_workers, count)) {
			return usage_problem("--workers wants a number from 1 to 256, not '%s'", value);
		}
		options.workers = static_cast<unsigned>(count);
		break;
	case setting::max_connections:
		if (!parse_count(value, 1, most_connections, count)) {
			return usage_problem("--max-connections wants a number from 1 to 65536, not '%s'",
			                     value);
		}
		options.max_connections = static_cast<std::size_t>(count);
		// Set even when the number equals the default: under a memory limit, the usage text
		// promises to shrink only what no flag gave, and the number alone cannot show that.
		options.max_connections_given = true;
		break;
	case setting::idle_timeout:
		if (!parse_count(value, 1, longest_idle_timeout_seconds, count)) {
			return usage_problem("--idle-timeout wants seconds from 1 to 86400, not '%s'", value);
		}
		options.idle_timeout_seconds = static_cast<unsigned>(count);
		break;
	case setting::max_params_memory:
		if (!parse_count(value, fewest_params_memory, most_params_memory, count)) {
			return usage_problem("--max-params-memory wants bytes from 1048576 to 2^40, not '%s'",
			                     value);
		}
		options.max_params_memory = static_cast<std::size_t>(count);
		options.max_params_memory_given = true;
		break;
	case setting::allow_from:
		return take_allowed(options.allowed, value,
		                    "--allow-from takes at most 64 entries; '%s' is one more",
		                    "--allow-from wants a numeric ADDRESS or ADDRESS/PREFIX with no "
		                    "bits set past the prefix, not '%s'");
	case setting::metrics_allow_from:
		return take_allowed(options.metrics_allowed, value,
		                    "--metrics-allow-from takes at most 64 entries; '%s' is one more",
		                    "--metrics-allow-from wants a numeric ADDRESS or ADDRESS/PREFIX "
		                    "with no bits set past the prefix, not '%s'");
	}
	return parse_result::run;
}

} // namespace

const allow_list &metrics_peers(const responder_options &options)
{
	// The metrics list replaces the general one whole; the two are never merged. With both empty,
	// the result is the empty general list. It is a reference into options, which must therefore
	// outlive its users, such as a metrics_endpoint, which keeps a reference too.
	return options.metrics_allowed.empty() ? options.allowed : options.metrics_allowed;
}

parse_result parse_options(int argc, char **argv, responder_options &options)
{
	for (int i = 1; i < argc; ++i) {
		const char *flag = argv[i];
		// Acts as soon as it is reached: arguments after it are not looked at, while a bad flag
		// before it has already ended parsing.
		if (std::strcmp(flag, "--help") == 0 || std::strcmp(flag, "-h") == 0) {
			std::fputs(usage_text, stdout);
			return parse_result::done;
		}
		if (std::strcmp(flag, "--version") == 0 || std::strcmp(flag, "-V") == 0) {
			std::printf("fcgi-responder %s\n", responder_version);
			return parse_result::done;
		}
		// Every other flag takes a value, as "--flag VALUE" or "--flag=VALUE".
		const char *equals = std::strchr(flag, '=');
		// Only the part before the first equals sign is looked up, so a value may contain more of
		// them. Arguments that are not flags find no match either and are reported as unknown
		// options.
		const value_flag *known =
		        find_flag(flag, equals != nullptr ? static_cast<std::size_t>(equals - flag)
		                                          : std::strlen(flag));
		if (known == nullptr) {
			return usage_problem("unknown option '%s'", flag);
		}
		const char *value = equals != nullptr ? equals + 1 : nullptr;
		// Must come before the next argument is taken, as argv[argc] is a null pointer.
		// "--workers=" passes this test with an empty value, which parse_count then refuses.
		if (value == nullptr && i + 1 == argc) {
			return usage_problem("option '%s' needs a value", flag);
		}
		if (value == nullptr) {
			// Advancing i here keeps the loop from reading the value as a flag. The next argument
			// is taken whatever it looks like, so in "--user --help" the account name is "--help".
			value = argv[++i];
		}
		if (const parse_result taken = take_value(known->sets, value, options);
		    taken != parse_result::run) {
			return taken;
		}
	}
	return parse_result::run;
}
