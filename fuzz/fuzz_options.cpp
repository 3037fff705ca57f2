// The responder's command line: the input is its arguments, each ended by
// a NUL. Checks that a refused command line says why in one message on
// standard error and prints nothing else; --help and --version print on
// standard output alone; and a command line that runs prints nothing, holds
// every number inside its bounds, and written back out as flags reads as
// the same settings.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/version.h"
#include "capture_output.h"
#include "options.h"

namespace {

// Counts the program name in slot 0, so at most 31 arguments come from the input; bytes left over
// after that are ignored.
constexpr std::size_t most_arguments = 32;

// Aborts instead of using assert, so the checks still run with NDEBUG defined and the fuzzer sees
// a failure as a crash.
void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

// The argv entries point straight into the strings of `arguments`, so that vector must stay
// unchanged while they are in use. The closing null follows the argv convention and is not part of
// the count passed on.
parse_result parse(std::vector<std::string> &arguments, responder_options &options, capture_output &output)
{
	std::vector<char *> argv;
	argv.reserve(arguments.size() + 1);
	std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
	               [](std::string &argument) { return argument.data(); });
	argv.push_back(nullptr);
	const parse_result result = parse_options(static_cast<int>(arguments.size()), argv.data(), options);
	output.restore();
	return result;
}

// Two unset values match and an unset one differs from an empty one; strcmp is reached only when
// both pointers are set.
bool same_text(const char *a, const char *b)
{
	return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

// The settings as flags, each value a separate argument.
std::vector<std::string> as_flags(const responder_options &options)
{
	std::vector<std::string> flags = {"fcgi-responder"};
	const auto add = [&flags](const char *name, const std::string &value) {
		flags.emplace_back(name);
		flags.push_back(value);
	};
	if (options.listen != nullptr) {
		add("--listen", options.listen);
	}
	if (options.metrics_listen != nullptr) {
		add("--metrics-listen", options.metrics_listen);
	}
	// The leading 0 marks the number as octal: mode 384 is written as "0600". Even a full 32-bit
	// value needs only 13 bytes here, with its NUL.
	char mode[16];
	(void)std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(options.socket_mode));
	add("--socket-mode", mode);
	add("--user", options.user);
	// Zero gets no flag, so the second parse has to arrive at zero by default.
	if (options.workers != 0) {
		add("--workers", std::to_string(options.workers));
	}
	add("--max-connections", std::to_string(options.max_connections));
	add("--idle-timeout", std::to_string(options.idle_timeout_seconds));
	add("--max-params-memory", std::to_string(options.max_params_memory));
	return flags;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::vector<std::string> arguments = {"fcgi-responder"};
	const char *at = reinterpret_cast<const char *>(data);
	const char *const end = at + size;
	while (at < end && arguments.size() < most_arguments) {
		// The input has no closing NUL of its own, so the search is bounded and a last argument
		// without one runs to the end. "--user", NUL, "www" gives two arguments; two NULs in a row
		// give an empty one.
		const void *nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
		const char *stop = nul != nullptr ? static_cast<const char *>(nul) : end;
		arguments.emplace_back(at, stop);
		at = stop + 1;
	}

	responder_options options;
	capture_output output;
	const parse_result result = parse(arguments, options, output);
	switch (result) {
	case parse_result::bad_usage:
		require(output.out().empty());
		require(output.err().starts_with(startup_error_prefix()));
		require(output.err().ends_with("\nTry 'fcgi-responder --help'.\n"));
		return 0;
	case parse_result::done:
		require(output.err().empty());
		require(output.out().starts_with("Usage: fcgi-responder") ||
		        output.out() == std::string("fcgi-responder ") + responder_version + "\n");
		return 0;
	case parse_result::run:
		break;
	}
	require(output.out().empty() && output.err().empty());
	// Zero is accepted here, unlike for the connection and timeout limits below.
	require(options.workers <= most_workers);
	require(options.max_connections >= 1 && options.max_connections <= most_connections);
	require(options.idle_timeout_seconds >= 1 && options.idle_timeout_seconds <= longest_idle_timeout_seconds);
	require(options.max_params_memory >= fewest_params_memory && options.max_params_memory <= most_params_memory);
	require(options.socket_mode <= 0777);

	std::vector<std::string> again = as_flags(options);
	// Starts from fresh defaults, so a setting that as_flags drops shows up as a difference. A new
	// option needs a line in as_flags and a comparison below to be covered.
	responder_options reread;
	capture_output quiet;
	require(parse(again, reread, quiet) == parse_result::run);
	require(quiet.out().empty() && quiet.err().empty());
	require(same_text(reread.listen, options.listen) && same_text(reread.metrics_listen, options.metrics_listen));
	require(reread.socket_mode == options.socket_mode && same_text(reread.user, options.user));
	require(reread.workers == options.workers && reread.max_connections == options.max_connections);
	require(reread.idle_timeout_seconds == options.idle_timeout_seconds);
	require(reread.max_params_memory == options.max_params_memory);
	return 0;
}
