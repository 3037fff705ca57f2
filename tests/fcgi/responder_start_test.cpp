// The responder's start: its usage, the accounts it refuses to serve as, and
// each way it listens.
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

namespace fs = std::filesystem;

namespace {

// --- Starting ----------------------------------------------------------------

struct usage_case {
	// Shown by SCOPED_TRACE when a check fails, to tell which row it was.
	std::string name;
	std::vector<std::string> arguments;
	int exit_status;
	// Found in standard output, or in standard error when exit_status is 2.
	std::string says;
};

// Runs the program to its own exit and checks both streams: help and version go to standard
// output, refusals to standard error, and the other stream must stay empty.
void expect_usage(const usage_case &row)
{
	// The braces fill only the setup's first member, the arguments; everything else keeps its
	// default.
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
	// The temporary stream is closed at the end of this statement, so the file is complete before
	// a responder looks at it.
	std::ofstream(regular_file) << "x";
	const usage_case cases[] = {
	        {"help", {"--help"}, 0, "--max-connections N"},
	        {"help, short", {"-h"}, 0, "--max-connections N"},
	        {"version", {"--version"}, 0, "fcgi-responder 1.0.0\n"},
	        {"version, short", {"-V"}, 0, "fcgi-responder 1.0.0\n"},
	        {"another short flag", {"-x"}, 2, "unknown option '-x'"},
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
	// After all the refusals the file standing in the socket's place is still a regular file, and
	// no socket was created for a combination that was turned down.
	EXPECT_TRUE(fs::is_regular_file(regular_file));
	EXPECT_FALSE(fs::exists(folder.path() + "/never-made"));
}

TEST(responder_usage, never_serves_as_root)
{
	// Without root there is no account switch to test, so the test is skipped rather than passed.
	if (::geteuid() != 0) {
		GTEST_SKIP() << "only a responder started as root changes user";
	}
	const scratch_folder folder;
	// An account that does not exist and root itself must both end in the same refusal, instead of
	// the first falling back to the current user.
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
	// ask_sum() retries until it can connect, so once it is answered the first responder surely
	// holds the socket before the second one starts.
	expect_sum(ask_sum(where));
	responder_process second({{"--listen", where, "--workers", "1"}});
	EXPECT_EQ(second.wait_for_exit(), 2);
	EXPECT_NE(second.log().find("is in use by a running server"), std::string::npos) << second.log();
	// Asking again at the same path shows that the second start neither removed nor replaced the
	// first one's socket file.
	expect_sum(ask_sum(where));
	EXPECT_EQ(first.stop(SIGTERM), 0);
	// Read after the stop, so that messages logged while shutting down count too.
	EXPECT_EQ(first.problems(), "");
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
	// Each expected text leaves out the prefix, which depends on where standard error goes and is
	// added in the comparison below.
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
			// Standard error is the same kind of log file in both runs; only JOURNAL_STREAM
			// differs, so the responder's choice of prefix rests on that variable.
			how.stderr_is_journal = journal;
			responder_process responder(how);
			EXPECT_EQ(responder.wait_for_exit(), 2);
			const std::string log = responder.log();
			// Only the first line is compared, and in full: "--bogus" must give "<3>unknown option
			// '--bogus'" in the journal and "fcgi-responder: unknown option '--bogus'" otherwise.
			// With no newline, find() returns npos and the whole log is compared.
			EXPECT_EQ(log.substr(0, log.find('\n')),
			          (journal ? "<3>" : "fcgi-responder: ") + row.first_line);
		}
	}
}

// --- Listening ---------------------------------------------------------------

enum class socket_source { standard_input, systemd, unix_path, stale_unix_path, tcp_v4, tcp_v6 };

// One way of listening, with what its socket file should look like. The mode is checked only for
// Unix paths, and 0660 is what is expected when no --socket-mode is passed.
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
	// Binding creates the file and closing does not remove it. As listen() is never called,
	// connecting to it is refused, just as after a killed server.
	ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	::close(stale);
	// A fatal failure here returns only from this helper; the caller goes on, with the failure
	// already recorded.
	ASSERT_TRUE(fs::is_socket(path));
}

// Sets up where the row's responder listens; returns the address to reach it
// at. A socket handed over is left in `inherited` for the caller to close.
std::string prepare_listening(const listen_case &row, const std::string &socket_path,
                              responder_process::setup &how, int &inherited)
{
	// Filled in by listen_on_free_port() for the handed-over cases only; the TCP cases take theirs
	// from free_port().
	int port = 0;
	std::string where;
	switch (row.source) {
	case socket_source::standard_input:
	case socket_source::systemd:
		// The socket is already listening before the responder exists, so early connections wait
		// in its queue. This branch returns without adding --listen: the responder has to find the
		// socket by itself, on descriptor 0 or through LISTEN_FDS.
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
	// Reached only by the cases where the responder opens its own socket. The same string serves
	// as its option and as the address for connect_when_listening().
	how.arguments.insert(how.arguments.end(), {"--listen", where});
	return where;
}

void expect_listening(const listen_case &row)
{
	// Declared before the responder, so it is destroyed after it, and the folder stays in place as
	// long as the process may use it.
	const scratch_folder folder;
	const std::string socket_path = folder.path() + "/responder.sock";
	responder_process::setup how{row.arguments};
	how.arguments.insert(how.arguments.end(), {"--workers", "2"});
	int inherited = -1;
	const std::string where = prepare_listening(row, socket_path, how, inherited);
	responder_process responder(how);
	// The child got its own copy at the fork. Keeping this one open would hold the port listening
	// even after the responder had gone, so connections could succeed with nobody to answer them.
	if (inherited >= 0) {
		::close(inherited);
	}
	expect_sum(ask_sum(where));
	// A second fresh connection shows that the responder goes on accepting after the first has
	// been served and closed.
	expect_sum(ask_sum(where));
	// Checked while the responder still runs and after it has answered, so the file is sure to
	// exist with its final mode.
	if (where.rfind("unix:", 0) == 0) {
		expect_socket_file(socket_path, row.socket_mode);
	}
	// A clean stop on SIGTERM must give exit status 0; -15 would mean that the signal killed it.
	EXPECT_EQ(responder.stop(SIGTERM), 0);
	EXPECT_EQ(responder.problems(), "");
}

TEST(responder_listens, wherever_it_is_told_and_answers_there)
{
	// Rows that name only a source expect mode 0660 and pass no extra arguments. The 0600 row sets
	// both the option and the expected mode, which must agree.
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

} // namespace
