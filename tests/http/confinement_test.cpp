// The programs' confinement as real servers run them, against the server
// of --server=KIND:
// - captured_environment: the environment that server gives a CGI program
//   for each of server_requests (captured_request.h), captured live by the
//   test-only recorder in its cgi-bin and kept in --captures=DIR, one file
//   per request;
// - replayed_environment: each capture replayed to each built program,
//   which must be in seccomp's strict mode while its reply waits (under an
//   outer filter, where the build has its wrapper: its own filter stacked
//   on it), then answer exactly, exit 0 and write nothing to standard
//   error;
// - killed_by_its_confinement: a test-only twin that makes a forbidden call
//   once confined, in that server's cgi-bin, becomes the server's error,
//   never a hanging client.
// Without --server, the captures already in DIR are replayed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/syscall.h>

#include <gtest/gtest.h>

#include "captured_request.h"
#include "cgi_response.h"
#include "http_client.h"
#include "live_program.h"
#include "responder_process.h"
#include "served_answers.h"
#include "web_server.h"

namespace fs = std::filesystem;

namespace {

// Far longer than any program or recorder needs on loopback, so a failure
// here is a program that never gets there, not a slow machine.
constexpr int patience_ms = 5000;
constexpr const char *probe_dir = CGI_PROBE_DIR;
constexpr const char *recorder_dir = CGI_RECORDER_DIR;

struct run_options {
	std::string server_kind;
	std::string captures;
};

run_options options;

fs::path capture_path(const std::string &request)
{
	return fs::path(options.captures) / (request + ".capture");
}

// The one whole capture the recorder left in `landing` for the request
// just sent, waited for up to `patience_ms`: a server that loses the reply
// may end the client's response before its program has written it.
std::optional<fs::path> wait_for_capture(const fs::path &landing)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
	for (;;) {
		std::vector<fs::path> found;
		for (const fs::directory_entry &entry : fs::directory_iterator(landing)) {
			if (entry.path().extension() == ".capture") {
				found.push_back(entry.path());
			}
		}
		if (found.size() == 1) {
			return found.front();
		}
		if (found.size() > 1 || std::chrono::steady_clock::now() > deadline) {
			return std::nullopt;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

// What the recorder's server answered each request, by its name.
std::map<std::string, http_response> recorder_answers;
// Why the captures could not be taken at all, if they could not.
std::string capture_failure;

// Sends each request to the server of --server=KIND with the recorder in
// its cgi-bin under each program's name, and keeps each capture in
// --captures=DIR; the server runs only while it does.
void capture_every_request()
{
	fs::create_directories(options.captures);
	for (const server_request &request : server_requests) {
		fs::remove(capture_path(request.name));
	}
	const web_server server(options.server_kind, {.cgi_dir = recorder_dir});
	const fs::path landing = fs::path(server.folder()) / "captures";
	fs::create_directory(landing);
	// The server's unprivileged user writes there.
	fs::permissions(landing, fs::perms::all | fs::perms::sticky_bit);
	for (const server_request &request : server_requests) {
		recorder_answers[request.name] =
		        http_request(server.url(request.path), request.body, request.framing);
		const std::optional<fs::path> capture = wait_for_capture(landing);
		if (!capture) {
			capture_failure += std::string("no single capture for ") + request.name + "\n" +
			                   server.server_log();
			continue;
		}
		fs::copy_file(*capture, capture_path(request.name));
		fs::remove(*capture);
	}
}

class capture_environment : public testing::Environment {
      public:
	void SetUp() override
	{
		if (options.server_kind.empty()) {
			return;
		}
		try {
			capture_every_request();
		} catch (const std::exception &error) {
			capture_failure += error.what();
		}
	}
};

// mini_httpd (1.30) loses the reply to a POST with a body whatever program
// answers it (served_programs says why); the recorder still records it.
bool loses_the_reply(const std::string &kind, const server_request &request)
{
	return kind == "mini_httpd" && request.body && !request.body->empty();
}

// The recorder answered (unless the server loses the reply), and its
// capture is whole and of the request sent.
void expect_recorded(const http_response &answer)
{
	EXPECT_EQ(answer.transport_error, "");
	EXPECT_EQ(answer.status, 200);
	EXPECT_EQ(answer.body, "recorded");
}

void expect_captured(const server_request &request)
{
	SCOPED_TRACE(request.name);
	if (!loses_the_reply(options.server_kind, request)) {
		expect_recorded(recorder_answers.at(request.name));
	}
	captured_request capture;
	ASSERT_NO_THROW(capture = read_capture(capture_path(request.name)));
	EXPECT_EQ(environment_value(capture, "REQUEST_METHOD"), request.body ? "POST" : "GET");
	EXPECT_EQ(environment_value(capture, "QUERY_STRING"), sent_query);
}

TEST(captured_environment, taken_for_every_request)
{
	if (options.server_kind.empty()) {
		GTEST_SKIP() << "no --server: the captures in " << options.captures
		             << " are replayed as they are";
	}
	ASSERT_EQ(capture_failure, "");
	for (const server_request &request : server_requests) {
		expect_captured(request);
	}
}

// One captured request replayed to one program, on its own or under an
// outer filter that allows every call (as a container runtime's default
// profile, or a unit's SystemCallFilter=, puts on whatever a server starts),
// where the kernel refuses strict mode and the program stacks a filter of
// its own.
struct replay_case {
	std::string request;
	std::string program;
	bool under_outer_filter = false;
};

void PrintTo(const replay_case &replay, std::ostream *os)
{
	*os << replay.request << " to " << replay.program
	    << (replay.under_outer_filter ? " under a filter" : "");
}

std::vector<replay_case> replay_cases()
{
	std::vector<replay_case> cases;
	const std::vector<std::string> programs = {"greeter", "querycalc", "formcalc"};
	for (const server_request &request : server_requests) {
		std::transform(programs.begin(), programs.end(), std::back_inserter(cases),
		               [&request](const std::string &program) {
			               return replay_case{request.name, program};
		               });
#if defined(CGI_OUTER_FILTER)
		std::transform(programs.begin(), programs.end(), std::back_inserter(cases),
		               [&request](const std::string &program) {
			               return replay_case{request.name, program, true};
		               });
#endif
	}
	return cases;
}

std::string replay_case_name(const testing::TestParamInfo<replay_case> &info)
{
	return info.param.request + "_" + info.param.program +
	       (info.param.under_outer_filter ? "_under_outer_filter" : "");
}

// The wrapper that starts a program under the outer filter.
std::string outer_filter_wrapper()
{
#if defined(CGI_OUTER_FILTER)
	return CGI_OUTER_FILTER;
#else
	return "";
#endif
}

// How /proc/PID/status shows the program confined: strict mode (1) and no
// filter on its own; under the outer filter, filter mode (2) with its own
// filter stacked on the outer one. (Strict mode needs no no-new-privileges;
// a filter does.)
void expect_confined(pid_t pid, bool under_outer_filter)
{
	EXPECT_EQ(process_status_field(pid, "Seccomp"), under_outer_filter ? "2" : "1");
	EXPECT_EQ(process_status_field(pid, "Seccomp_filters"), under_outer_filter ? "2" : "0");
	if (under_outer_filter) {
		EXPECT_EQ(process_status_field(pid, "NoNewPrivs"), "1");
	}
}

// What decides whether a body is promised, as the server set it, for a
// failure message.
std::string body_variables(const captured_request &capture)
{
	std::ostringstream text;
	for (const char *name : {"CONTENT_LENGTH", "HTTP_TRANSFER_ENCODING"}) {
		const std::optional<std::string> value = environment_value(capture, name);
		text << name << (value ? "=\"" + *value + "\"" : " unset") << ", ";
	}
	text << capture.input.size() << " input bytes, input "
	     << (capture.input_ended ? "ended" : "held open");
	return text.str();
}

class replayed_environment : public testing::TestWithParam<replay_case> {};

TEST_P(replayed_environment, confined_while_its_reply_waits_then_answered_exactly)
{
	const replay_case &replay = GetParam();
	captured_request capture;
	ASSERT_NO_THROW(capture = read_capture(capture_path(replay.request)));
	SCOPED_TRACE(options.server_kind + " " + replay.request + ": " + body_variables(capture));
	const std::optional<std::string> answer = expected_answer_to(replay.program, capture);
	ASSERT_TRUE(answer) << "no answer known for this capture";

	// Its input as the server gave it: ended, or held open as the client's
	// connection is until the reply has been read.
	live_program program(program_path(replay.program), capture.environment, live_input::pipe, capture.input,
	                     live_output::full_pipe, replay.under_outer_filter ? outer_filter_wrapper() : "");
	if (capture.input_ended) {
		program.close_input();
	}
	ASSERT_TRUE(program.wait_until_blocked_in(SYS_write, patience_ms)) << "the program never got to its reply";
	expect_confined(program.pid(), replay.under_outer_filter);

	const live_reply reply = program.read_reply(patience_ms);
	EXPECT_TRUE(reply.ended);
	EXPECT_EQ(reply.bytes, html_header + *answer);
	program.close_input();
	const live_exit exit = program.wait(patience_ms);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

INSTANTIATE_TEST_SUITE_P(every_request_to_every_program, replayed_environment,
                         testing::ValuesIn(replay_cases()), replay_case_name);

// What the server's unprivileged user may read and run.
constexpr auto runnable_by_all = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;

// A cgi-bin of test-only twins (tests/process/forbidden_call_probe.cpp),
// each behind a script that names the call the twin makes once confined
// (servers pass on no variable of the test's own); the twins lie beside
// it, where the server's unprivileged user can run them.
class probe_site {
      public:
	probe_site()
	{
		fs::permissions(folder_.path(), runnable_by_all);
		fs::create_directories(cgi_bin());
		fs::copy(probe_dir, fs::path(folder_.path()) / "probe");
	}
	// /cgi-bin/NAME runs the twin of `program`, which makes `call` (none
	// when empty) just before its reply.
	void add(const std::string &name, const std::string &program, const std::string &call) const
	{
		const fs::path script = fs::path(cgi_bin()) / name;
		std::FILE *file = std::fopen(script.c_str(), "w");
		ASSERT_NE(file, nullptr);
		const std::string text = "#!/bin/sh\n" +
		                         (call.empty() ? "" : "CGI_PROBE_CALL=" + call + " ") + "exec " +
		                         folder_.path() + "/probe/" + program + "\n";
		ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
		ASSERT_EQ(std::fclose(file), 0);
		fs::permissions(script, runnable_by_all);
	}
	[[nodiscard]] std::string cgi_bin() const
	{
		return folder_.path() + "/cgi-bin";
	}

      private:
	scratch_folder folder_;
};

// How a server answers a request whose program was killed before it wrote
// anything: lighttpd and Apache with their 500 page, fcgiwrap (behind
// nginx) with a 502 of its own, and mini_httpd and merecat by closing the
// connection with no response at all.
struct error_answer {
	long status;
	// Part of the body that names the error.
	std::string says;
	// libcurl's words when no response came.
	std::string transport_error = {};
};

const std::map<std::string, error_answer> error_answers = {
        {"lighttpd", {500, "<title>500 Internal Server Error</title>"}},
        {"apache2-cgid", {500, "<title>500 Internal Server Error</title>"}},
        {"apache2-cgi", {500, "<title>500 Internal Server Error</title>"}},
        {"nginx-fcgiwrap", {502, "An error occurred while reading CGI reply (no response received)\n"}},
        {"mini_httpd", {0, "", "Empty reply from server"}},
        {"merecat", {0, "", "Empty reply from server"}},
};

// A request to the twins' cgi-bin and what comes back.
struct probe_request {
	std::string name;
	std::string path;
	std::optional<std::string> body;
	// The server's error answer (error_answers), or else 200 and this body.
	std::optional<std::string> answer;
};

void expect_page(const http_response &response, const std::string &body)
{
	EXPECT_EQ(response.transport_error, "");
	EXPECT_EQ(response.status, 200);
	EXPECT_EQ(response.body, body);
}

void expect_error(const http_response &response, const error_answer &error)
{
	EXPECT_EQ(response.transport_error, error.transport_error);
	EXPECT_EQ(response.status, error.status);
	EXPECT_NE(response.body.find(error.says), std::string::npos) << response.body;
}

// Sends `request` and expects its answer, or the server's `error`, within
// the bound: no client is left waiting on a program that is gone.
void expect_answered(const web_server &server, const probe_request &request, const error_answer &error)
{
	SCOPED_TRACE(request.name);
	const auto start = std::chrono::steady_clock::now();
	const http_response response = http_request(server.url(request.path), request.body);
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
	EXPECT_LT(took.count(), whole_response_bound_seconds);
	if (request.answer) {
		expect_page(response, *request.answer);
	} else {
		expect_error(response, error);
	}
}

TEST(killed_by_its_confinement, becomes_the_servers_error_at_once)
{
	if (options.server_kind.empty()) {
		GTEST_SKIP() << "no --server";
	}
	const error_answer &error = error_answers.at(options.server_kind);
	const probe_site site;
	site.add("unharmed_query", "querycalc", "");
	site.add("forbidden_query", "querycalc", "open");
	site.add("forbidden_form", "formcalc", "open");
	const web_server server(options.server_kind, {.cgi_dir = site.cgi_bin()});
	const probe_request requests[] = {
	        // The twin making no call answers as the program: the errors
	        // below come from the call.
	        {"twin with no forbidden call", "/cgi-bin/unharmed_query?3+4", std::nullopt, "7.000000"},
	        {"GET, forbidden call", "/cgi-bin/forbidden_query?3+4", std::nullopt, std::nullopt},
	        {"POST with a body, forbidden call", "/cgi-bin/forbidden_form", "3+4", std::nullopt},
	};
	for (const probe_request &request : requests) {
		expect_answered(server, request, error);
	}
	if (HasFailure()) {
		ADD_FAILURE() << "server log:\n" << server.server_log();
	}
}

} // namespace

// --server=KIND captures from that server into --captures=DIR first.
int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i < argc; ++i) {
		const std::string arg = argv[i];
		if (arg.starts_with("--server=")) {
			options.server_kind = arg.substr(9);
		} else if (arg.starts_with("--captures=")) {
			options.captures = arg.substr(11);
		} else {
			options.captures.clear();
			break;
		}
	}
	if (options.captures.empty()) {
		std::fprintf(stderr, "usage: %s [--server=KIND] --captures=DIR\n", argv[0]);
		return 2;
	}
	testing::AddGlobalTestEnvironment(new capture_environment);
	return RUN_ALL_TESTS();
}
