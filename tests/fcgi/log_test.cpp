// The log: one line per problem, in the journal's form only under the
// journal.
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

namespace {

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
// --max-params-memory 16777216" outside any memory limit, listening at `where`.
std::string start_line_without_limit(const std::string &where)
{
	return "started 1 worker (as given), --max-connections 1024 each (the default), "
	       "--max-params-memory 16777216 bytes each (as given); memory bound 137027584 bytes, no cgroup "
	       "memory limit; listening on " +
	       where;
}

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
		expect_log_lines(responder.log(), {"<6>" + start_line_without_limit(where), "<4>" + fault,
		                                   "<3>" + death, "<6>stopped"});
	} else {
		const std::string supervisor = "fcgi-responder[" + std::to_string(responder.pid()) + "]: ";
		expect_log_lines(responder.log(),
		                 {supervisor + start_line_without_limit(where),
		                  "fcgi-responder[" + std::to_string(workers[0]) + "]: " + fault,
		                  supervisor + death, supervisor + "stopped"});
	}
}

// A peer that breaks the protocol, then a worker that dies, then SIGTERM:
// with standard error the journal, each line is a level and the text alone
// (journald adds the name and PID); elsewhere each line names the
// responder and its PID. Either way the start, where it listens, and the
// stop are noted besides the problems.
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

} // namespace
