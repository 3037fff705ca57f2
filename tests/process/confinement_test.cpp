// Each program confines itself before it reads its request: seen from
// outside while it waits on its body, a forbidden call made from inside (by
// a test-only twin, which filters a request with a body as a build with
// CGI_FILTER_BODY_REQUESTS does) ends it at once, with SIGSYS under the filter of a
// request with a body and SIGKILL in the strict mode of one without, and no
// input the tests know of reaches one.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi_response.h"
#include "live_program.h"

namespace {

constexpr int prompt_ms = 1000;

// The system call a process is blocked in, from /proc/PID/syscall: its
// number, or -1 while it runs or has not got that far.
long blocking_call(pid_t pid)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
	long number = -1;
	if (!(file >> number)) {
		return -1;
	}
	return number;
}

// A field of /proc/PID/status, such as "Seccomp", as its text.
std::string status_field(pid_t pid, const std::string &name)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(file, line)) {
		if (line.starts_with(name + ":")) {
			std::istringstream value(line.substr(name.size() + 1));
			std::string text;
			value >> text;
			return text;
		}
	}
	return "";
}

struct waiting_case {
	std::string program;
	std::vector<std::string> environment;
	// Where the program waits for the body it was promised: formcalc
	// before its reply, in read; the others in the drain's poll after it.
	long waits_in;
	std::string answer;
};

void PrintTo(const waiting_case &request, std::ostream *os)
{
	*os << request.program;
}

class confined_while_waiting : public testing::TestWithParam<waiting_case> {};

// Waits until the process is blocked in system call `call`, for a few
// seconds at most; the call it is in then, or -1.
long wait_until_blocked_in(pid_t pid, long call)
{
	constexpr int step_ms = 10;
	long current = -1;
	for (int waited_ms = 0; waited_ms < 5 * prompt_ms && current != call; waited_ms += step_ms) {
		std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
		current = blocking_call(pid);
	}
	return current;
}

TEST_P(confined_while_waiting, shows_seccomp_filter_and_no_new_privileges)
{
	const waiting_case &request = GetParam();
	// The test-only twin, asked for no forbidden call, is the program with
	// the filter of a request with a body in force.
	live_program program(std::string(CGI_PROBE_DIR) + "/" + request.program, request.environment,
	                     live_input::pipe);
	ASSERT_EQ(wait_until_blocked_in(program.pid(), request.waits_in), request.waits_in);
	// 2 is a filter; strict mode would show 1.
	EXPECT_EQ(status_field(program.pid(), "Seccomp"), "2");
	EXPECT_EQ(status_field(program.pid(), "Seccomp_filters"), "1");
	EXPECT_EQ(status_field(program.pid(), "NoNewPrivs"), "1");

	program.send("3+4\n");
	program.close_input();
	EXPECT_EQ(program.read_reply(prompt_ms).bytes, html_header + request.answer);
	const live_exit exit = program.wait(prompt_ms);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

// clang-format off
const waiting_case waiting_cases[] = {
	{"greeter", {"CONTENT_LENGTH=100"}, SYS_poll, greeting_page},
	{"querycalc", {"QUERY_STRING=3+4", "CONTENT_LENGTH=100"}, SYS_poll, "7.000000"},
	{"formcalc", {"CONTENT_LENGTH=100"}, SYS_read, "7.000000"},
};
// clang-format on

std::string waiting_case_name(const testing::TestParamInfo<waiting_case> &info)
{
	return info.param.program;
}

INSTANTIATE_TEST_SUITE_P(every_program, confined_while_waiting, testing::ValuesIn(waiting_cases),
                         waiting_case_name);

// A request with no body: the program as installed, in strict mode, seen
// while its reply waits on a server that reads nothing yet (its output pipe
// full). It then replies and exits 0 as always.
struct reply_only_case {
	std::string program;
	std::vector<std::string> environment;
	std::string answer;
};

void PrintTo(const reply_only_case &request, std::ostream *os)
{
	*os << request.program;
}

class confined_without_a_body : public testing::TestWithParam<reply_only_case> {};

// A pipe whose write end is already full: a blocking write to it waits.
std::size_t fill(int write_end)
{
	const int flags = ::fcntl(write_end, F_GETFL);
	(void)::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
	const std::string page(4096, 'x');
	std::size_t filled = 0;
	ssize_t done = 0;
	while ((done = ::write(write_end, page.data(), page.size())) > 0) {
		filled += static_cast<std::size_t>(done);
	}
	(void)::fcntl(write_end, F_SETFL, flags);
	return filled;
}

// Starts the program at `path` with exactly `environment`, its standard
// output `output`, and nothing on its standard input and error.
pid_t start_writing_to(const std::string &path, std::vector<std::string> environment, int output)
{
	std::vector<char *> envp(environment.size() + 1, nullptr);
	std::transform(environment.begin(), environment.end(), envp.begin(),
	               [](std::string &each) { return each.data(); });
	const pid_t pid = ::fork();
	if (pid == 0) {
		const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
		(void)::dup2(nothing, STDIN_FILENO);
		(void)::dup2(output, STDOUT_FILENO);
		(void)::dup2(nothing, STDERR_FILENO);
		char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
		::execve(path.c_str(), argv, envp.data());
		::_exit(127);
	}
	return pid;
}

// Everything `fd` gives until its end.
std::string read_to_end(int fd)
{
	std::string bytes;
	char chunk[4096];
	ssize_t got = 0;
	while ((got = ::read(fd, chunk, sizeof chunk)) > 0) {
		bytes.append(chunk, static_cast<std::size_t>(got));
	}
	return bytes;
}

TEST_P(confined_without_a_body, shows_strict_mode_and_no_new_privileges)
{
	const reply_only_case &request = GetParam();
	int output[2];
	ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
	const std::size_t filled = fill(output[1]);
	const pid_t pid = start_writing_to(program_path(request.program), request.environment, output[1]);
	ASSERT_NE(pid, -1);
	::close(output[1]);
	EXPECT_EQ(wait_until_blocked_in(pid, SYS_write), SYS_write);
	// 1 is strict mode.
	EXPECT_EQ(status_field(pid, "Seccomp"), "1");
	EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");

	const std::string out = read_to_end(output[0]);
	::close(output[0]);
	int status = 0;
	ASSERT_EQ(::waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
	ASSERT_GE(out.size(), filled);
	EXPECT_EQ(out.substr(filled), html_header + request.answer);
}

// clang-format off
const reply_only_case reply_only_cases[] = {
	{"greeter", {"REQUEST_METHOD=GET"}, greeting_page},
	{"querycalc", {"REQUEST_METHOD=GET", "QUERY_STRING=3+4"}, "7.000000"},
	{"formcalc", {"REQUEST_METHOD=GET"}, "error1"},
};
// clang-format on

std::string reply_only_case_name(const testing::TestParamInfo<reply_only_case> &info)
{
	return info.param.program;
}

INSTANTIATE_TEST_SUITE_P(every_program, confined_without_a_body, testing::ValuesIn(reply_only_cases),
                         reply_only_case_name);

// What the test-only twin attempts before its reply, and how its
// confinement answers: a request that promises a body runs under the
// filter (SIGSYS), one that does not in strict mode (SIGKILL).
enum class outcome { allowed, killed_by_filter, killed_in_strict_mode };

struct probe_case {
	std::string name;
	std::string program;
	std::string call;
	bool body;
	outcome then;
};

void PrintTo(const probe_case &probe, std::ostream *os)
{
	*os << probe.name;
}

class forbidden_call : public testing::TestWithParam<probe_case> {};

// Each program asked for 3+4, with the body "3+4\n" promised or not.
struct probed_request {
	std::vector<std::string> environment;
	std::string answer;
};

const std::map<std::pair<std::string, bool>, probed_request> probed_requests = {
        {{"greeter", true}, {{"CONTENT_LENGTH=4"}, greeting_page}},
        {{"greeter", false}, {{}, greeting_page}},
        {{"querycalc", true}, {{"QUERY_STRING=3+4", "CONTENT_LENGTH=4"}, "7.000000"}},
        {{"querycalc", false}, {{"QUERY_STRING=3+4"}, "7.000000"}},
        {{"formcalc", true}, {{"CONTENT_LENGTH=4"}, "7.000000"}},
        {{"formcalc", false}, {{}, "error1"}},
};

int expected_status(outcome then)
{
	switch (then) {
	case outcome::killed_by_filter:
		return -SIGSYS;
	case outcome::killed_in_strict_mode:
		return -SIGKILL;
	case outcome::allowed:
		break;
	}
	return 0;
}

TEST_P(forbidden_call, kills_the_program_before_it_replies)
{
	const probe_case &probe = GetParam();
	const probed_request &request = probed_requests.at({probe.program, probe.body});
	std::vector<std::string> environment = request.environment;
	environment.push_back("CGI_PROBE_CALL=" + probe.call);
	const program_result result =
	        run_program(std::string(CGI_PROBE_DIR) + "/" + probe.program, environment, {"3+4\n"});
	EXPECT_FALSE(result.timed_out);
	EXPECT_EQ(result.err, "");
	// Killed before its reply, the program leaves its server no header at
	// all: an error status, never half a page.
	EXPECT_EQ(result.exit_status, expected_status(probe.then));
	EXPECT_EQ(result.out, probe.then == outcome::allowed ? html_header + request.answer : "");
}

std::vector<probe_case> probe_cases()
{
	// Calls no program may make, whatever a fault in its parsing tries.
	const std::vector<std::string> forbidden_everywhere = {
	        "open", "socket", "execve", "getpid", "code_mapping", "signal_handler", "exit_group",
	};
	std::vector<probe_case> cases;
	for (const std::string program : {"greeter", "querycalc", "formcalc"}) {
		for (const bool body : {true, false}) {
			const outcome killed = body ? outcome::killed_by_filter : outcome::killed_in_strict_mode;
			const auto add = [&cases, &program, body](const std::string &call, outcome then) {
				std::string name = program;
				name += body ? "_body_" : "_no_body_";
				name += call;
				cases.push_back({name, program, call, body, then});
			};
			// The probe itself, making no call: the twin answers as the
			// program.
			add("no_call", outcome::allowed);
			for (const std::string &call : forbidden_everywhere) {
				add(call, killed);
			}
			// Only querycalc under its filter may grow the heap, for
			// sscanf's buffer.
			const bool heap = body && program == "querycalc";
			add("data_mapping", heap ? outcome::allowed : killed);
			add("heap_growth", heap ? outcome::allowed : killed);
		}
	}
	return cases;
}

std::string probe_case_name(const testing::TestParamInfo<probe_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(every_program, forbidden_call, testing::ValuesIn(probe_cases()), probe_case_name);

// Numbers of every form around and far past the length at which sscanf
// moves its buffer to the heap: none may reach a call the filter forbids.
std::vector<request_case> long_number_cases()
{
	std::vector<request_case> cases;
	// Room for the few characters each form adds around the zeros, under
	// the kernel's 128 KiB limit on one environment string.
	constexpr std::size_t longest_query = std::size_t{128} * 1024 - sizeof "QUERY_STRING=" - 8;
	for (const std::size_t length : {std::size_t{999}, std::size_t{1000}, std::size_t{1001}, std::size_t{1023},
	                                 std::size_t{1024}, std::size_t{1025}, std::size_t{4097}, std::size_t{65537},
	                                 longest_query}) {
		const std::string zeros(length, '0');
		const std::string size = std::to_string(length);
		cases.push_back({"leading_zeros_" + size, {"QUERY_STRING=" + zeros + "3+4"}, "", "7.000000"});
		cases.push_back({"fraction_" + size, {"QUERY_STRING=0." + zeros + "3+4"}, "", "4.000000"});
		cases.push_back({"hex_" + size, {"QUERY_STRING=0x" + zeros + "3+4"}, "", "7.000000"});
		cases.push_back({"exponent_" + size, {"QUERY_STRING=3e" + zeros + "1+4"}, "", "34.000000"});
		cases.push_back({"second_number_" + size, {"QUERY_STRING=3-" + zeros + "1"}, "", "2.000000"});
	}
	return requests_to("querycalc", cases);
}

class confined_request : public testing::TestWithParam<request_case> {};

TEST_P(confined_request, answers_without_a_forbidden_call)
{
	expect_cgi_response(run_request(GetParam()), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(long_numbers, confined_request, testing::ValuesIn(long_number_cases()), case_name);

} // namespace
