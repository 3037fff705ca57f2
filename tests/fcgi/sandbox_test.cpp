// The sandbox in force: the supervisor's and every worker's filters, under
// the fuzz corpus and numbers as long as the parameter bound.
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
namespace fcgi = fcgi_client;

namespace {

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
	EXPECT_EQ(responder.problems(), "");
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
	EXPECT_EQ(count_lines(responder.problems(), "worker"), 0U) << responder.log();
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
	EXPECT_EQ(responder.problems(), "");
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

} // namespace
