// Each program reads what it reads of its request (formcalc's line, the
// drain of a promised body) and reserves the memory its parse may need,
// then confines itself before it parses anything a client sent, every
// request alike: seen from outside while its reply waits, it is in strict
// mode, or, under an outer filter that makes the kernel refuse strict mode,
// under a filter of its own stacked on the outer one; a forbidden call made
// from inside (by a test-only twin) ends it at once, with SIGKILL in strict
// mode and SIGSYS under its filter; and no input or environment the tests
// know of makes it answer otherwise than its unconfined twin.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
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

// Whether a program starts as a server on a plain host starts it, or under
// an outer seccomp filter that allows everything, as a container runtime's
// default profile or a unit's SystemCallFilter= puts one on every process.
enum class surroundings { plain_host, outer_filter };

// The test-only wrapper that attaches the outer filter, or none.
std::string wrapper_for(surroundings where)
{
	return where == surroundings::outer_filter ? std::string(CGI_OUTER_FILTER) : std::string();
}

// /proc/PID/status once the program is confined: strict mode (1) alone, or
// under an outer filter, its own filter (2) stacked on it.
struct confined_status {
	std::string seccomp;
	std::string filters;
	std::string no_new_privileges;
};

confined_status confined_status_in(surroundings where)
{
	// Strict mode needs no no-new-privileges; a filter does, and the outer
	// one set it already.
	if (where == surroundings::outer_filter) {
		return {"2", "2", "1"};
	}
	return {"1", "0", "0"};
}

// The body "3+4" promised by CONTENT_LENGTH, or not, to each program; the
// query is 3+4 too.
struct length_case {
	std::string name;
	std::string program;
	std::optional<std::string> content_length;
	bool body;
	std::string answer;
	surroundings where;
};

void PrintTo(const length_case &request, std::ostream *os)
{
	*os << request.name;
}

class confined_by_length : public testing::TestWithParam<length_case> {};

// The request's environment: a POST of the query 3+4, with CONTENT_LENGTH
// as the case sets it.
std::vector<std::string> environment_of(const length_case &request)
{
	std::vector<std::string> environment = {"REQUEST_METHOD=POST", "QUERY_STRING=3+4"};
	if (request.content_length) {
		environment.push_back("CONTENT_LENGTH=" + *request.content_length);
	}
	return environment;
}

// Seen waiting on its body, which it reads before it confines itself
// (formcalc its line, the others in the drain): as it started, with the
// outer filter alone if any. Then the test sends the body.
void expect_unconfined_while_it_reads(live_program &program, const length_case &request,
                                      const std::string &body)
{
	const long waits_in = request.program == "formcalc" ? SYS_read : poll_call;
	ASSERT_TRUE(program.wait_until_blocked_in(waits_in, 5 * prompt_ms));
	const bool outer = request.where == surroundings::outer_filter;
	EXPECT_EQ(status_field(program.pid(), "Seccomp"), outer ? "2" : "0");
	EXPECT_EQ(status_field(program.pid(), "Seccomp_filters"), outer ? "1" : "0");
	program.send(body);
}

void expect_confined_while_its_reply_waits(const live_program &program, surroundings where)
{
	ASSERT_TRUE(program.wait_until_blocked_in(SYS_write, 5 * prompt_ms));
	const confined_status expected = confined_status_in(where);
	EXPECT_EQ(status_field(program.pid(), "Seccomp"), expected.seccomp);
	EXPECT_EQ(status_field(program.pid(), "Seccomp_filters"), expected.filters);
	EXPECT_EQ(status_field(program.pid(), "NoNewPrivs"), expected.no_new_privileges);
}

// The reply once the test reads it, then the exit: status 0, nothing on
// standard error.
void expect_answer_and_exit(live_program &program, const std::string &answer)
{
	const live_reply reply = program.read_reply(prompt_ms);
	EXPECT_TRUE(reply.ended);
	EXPECT_EQ(reply.bytes, html_header + answer);
	const live_exit exit = program.wait(prompt_ms);
	EXPECT_TRUE(exit.exited);
	EXPECT_EQ(exit.exit_status, 0);
	EXPECT_EQ(exit.err, "");
}

// Seen while its reply waits on a server that reads nothing yet (its output
// pipe full): a program promised a body has read it all, unconfined, and is
// confined by then; one promised none has read nothing and is confined all
// the same. Its answer and what it left unread are exactly as they were.
TEST_P(confined_by_length, shows_its_confinement_while_the_reply_waits)
{
	const length_case &request = GetParam();
	const std::string body = "3+4";
	live_program program(program_path(request.program), environment_of(request), live_input::pipe,
	                     request.body ? "" : body, live_output::full_pipe, wrapper_for(request.where));
	if (request.body) {
		expect_unconfined_while_it_reads(program, request, body);
	}
	expect_confined_while_its_reply_waits(program, request.where);
	expect_answer_and_exit(program, request.answer);
	EXPECT_EQ(program.unread_input(), request.body ? "" : body);
}

std::vector<length_case> length_cases()
{
	struct length_value {
		std::string name;
		std::optional<std::string> content_length;
		bool body;
		// formcalc's answer; the others answer as always.
		std::string form_answer;
	};
	// As lighttpd passes every GET ("0"), as nginx's fastcgi_params do
	// (""), and what a client may send.
	const length_value values[] = {
	        {"unset", std::nullopt, false, "error1"},
	        {"empty", "", false, ""},
	        {"zero", "0", false, ""},
	        {"negative", "-1", false, ""},
	        {"junk", "abc", false, ""},
	        {"three", "3", true, "7.000000"},
	};
	std::vector<length_case> cases;
	for (const surroundings where : {surroundings::plain_host, surroundings::outer_filter}) {
		for (const std::string program : {"greeter", "querycalc", "formcalc"}) {
			for (const length_value &value : values) {
				std::string answer = value.form_answer;
				if (program == "greeter") {
					answer = greeting_page;
				} else if (program == "querycalc") {
					answer = "7.000000";
				}
				std::string name = program + "_length_" + value.name;
				if (where == surroundings::outer_filter) {
					name += "_under_outer_filter";
				}
				cases.push_back(
				        {name, program, value.content_length, value.body, answer, where});
			}
		}
	}
	return cases;
}

std::string length_case_name(const testing::TestParamInfo<length_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(every_program, confined_by_length, testing::ValuesIn(length_cases()),
                         length_case_name);

// What the test-only twin attempts before its reply, and how its
// confinement answers: strict mode kills with SIGKILL, the program's own
// filter under an outer one with SIGSYS, body or not.
enum class outcome { allowed, killed };

struct probe_case {
	std::string name;
	std::string program;
	std::string call;
	bool body;
	surroundings where;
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

int expected_status(outcome then, surroundings where)
{
	if (then == outcome::allowed) {
		return 0;
	}
	return where == surroundings::outer_filter ? -SIGSYS : -SIGKILL;
}

TEST_P(forbidden_call, kills_the_program_before_it_replies)
{
	const probe_case &probe = GetParam();
	const probed_request &request = probed_requests.at({probe.program, probe.body});
	std::vector<std::string> environment = request.environment;
	environment.push_back("CGI_PROBE_CALL=" + probe.call);
	const program_result result = run_program(std::string(CGI_PROBE_DIR) + "/" + probe.program,
	                                          environment, {"3+4\n"}, 10000, wrapper_for(probe.where));
	EXPECT_FALSE(result.timed_out);
	EXPECT_EQ(result.err, "");
	// Killed before its reply, the program leaves its server no header at
	// all: an error status, never half a page.
	EXPECT_EQ(result.exit_status, expected_status(probe.then, probe.where));
	EXPECT_EQ(result.out, probe.then == outcome::allowed ? html_header + request.answer : "");
}

std::vector<probe_case> probe_cases()
{
	// Calls no program may make once confined, whatever a fault in its
	// parsing tries: growing the heap included, since the memory a parse
	// needs is reserved before.
	const std::vector<std::string> forbidden_everywhere = {
	        "open",         "socket",      "execve",         "getpid",     "data_mapping",
	        "code_mapping", "heap_growth", "signal_handler", "exit_group",
	};
	std::vector<probe_case> cases;
	for (const surroundings where : {surroundings::plain_host, surroundings::outer_filter}) {
		for (const std::string program : {"greeter", "querycalc", "formcalc"}) {
			for (const bool body : {true, false}) {
				const auto add = [&cases, &program, body, where](const std::string &call,
				                                                 outcome then) {
					std::string name = program;
					name += body ? "_body_" : "_no_body_";
					name += call;
					if (where == surroundings::outer_filter) {
						name += "_under_outer_filter";
					}
					cases.push_back({name, program, call, body, where, then});
				};
				// The probe itself, making no call: the twin answers as
				// the program.
				add("no_call", outcome::allowed);
				for (const std::string &call : forbidden_everywhere) {
					add(call, outcome::killed);
				}
			}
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
	for (const std::size_t length :
	     {std::size_t{999}, std::size_t{1000}, std::size_t{1001}, std::size_t{1023}, std::size_t{1024},
	      std::size_t{1025}, std::size_t{4097}, std::size_t{65537}, longest_query}) {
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

// Where start-up leaves the heap, and what the allocator does when sscanf
// grows its buffer, depend on the environment: none of it may make the
// confined program answer otherwise than its unconfined twin, for the
// longest query a server can pass and numbers of every form around and far
// past the length at which sscanf moves its buffer to the heap.

// The kernel's limit on one environment string, 128 KiB with its NUL.
constexpr std::size_t longest_string = std::size_t{128} * 1024 - 1;

// An environment the program may start in. Its long strings are built only
// by the case that runs, so that the table costs every test nothing.
struct environment_setting {
	std::string name;
	std::vector<std::string> variables;
	enum class padding { none, environment_of_64_kib, long_library_path } adds = padding::none;
};

const environment_setting environment_settings[] = {
        {"plain", {}},
        {"malloc_top_pad_0", {"MALLOC_TOP_PAD_=0"}},
        {"tunable_top_pad_0", {"GLIBC_TUNABLES=glibc.malloc.top_pad=0"}},
        {"tunable_trim_0_top_pad_0", {"GLIBC_TUNABLES=glibc.malloc.trim_threshold=0:glibc.malloc.top_pad=0"}},
        {"tunable_mmap_threshold_0", {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0"}},
        {"tunable_mmap_threshold_4096_top_pad_0",
         {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096:glibc.malloc.top_pad=0"}},
        {"tunable_arena_max_1", {"GLIBC_TUNABLES=glibc.malloc.arena_max=1:glibc.malloc.arena_test=1"}},
        {"tunable_tcache_off", {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0:glibc.malloc.tcache_max=0"}},
        {"tunable_hugetlb_1", {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"}},
        {"tunable_hugetlb_2", {"GLIBC_TUNABLES=glibc.malloc.hugetlb=2"}},
        {"tunable_perturb", {"GLIBC_TUNABLES=glibc.malloc.perturb=85"}},
        {"environment_of_64_kib", {}, environment_setting::padding::environment_of_64_kib},
        {"long_library_path", {}, environment_setting::padding::long_library_path},
        {"long_library_path_top_pad_0",
         {"MALLOC_TOP_PAD_=0"},
         environment_setting::padding::long_library_path},
};

std::vector<std::string> environment_of(const environment_setting &setting)
{
	std::vector<std::string> environment = setting.variables;
	switch (setting.adds) {
	case environment_setting::padding::environment_of_64_kib:
		environment.push_back("PADDING=" + std::string(std::size_t{64} * 1024, 'x'));
		break;
	case environment_setting::padding::long_library_path: {
		// Read by a static program's start-up too, into blocks on the heap.
		std::string library_path = "LD_LIBRARY_PATH=";
		while (library_path.size() < longest_string - 64) {
			library_path += "/usr/lib/x86_64-linux-gnu/nonexistent:";
		}
		environment.push_back(library_path);
		break;
	}
	case environment_setting::padding::none:
		break;
	}
	return environment;
}

// A number written with `length` zeros, in a query around it.
struct number_form {
	std::string name;
	std::string before;
	std::string after;
};

const number_form number_forms[] = {
        {"decimal", "", "3+4"},    {"fraction", "0.", "3+4"}, {"hex", "0x", "3+4"},
        {"exponent", "3e", "1+4"}, {"nan", "nan(", ")+4"},    {"second_number", "3-", "1"},
};

struct environment_case {
	std::string name;
	const environment_setting *setting;
	const number_form *form;
	std::size_t zeros;
	// Under an outer filter the program loads its own, with the same calls
	// allowed as strict mode: the memory it reserved must hold there too.
	surroundings where;
};

void PrintTo(const environment_case &request, std::ostream *os)
{
	*os << request.name;
}

class confined_in_any_environment : public testing::TestWithParam<environment_case> {};

TEST_P(confined_in_any_environment, answers_as_the_unconfined_twin)
{
	const environment_case &request = GetParam();
	std::vector<std::string> environment = environment_of(*request.setting);
	environment.push_back("QUERY_STRING=" + request.form->before + std::string(request.zeros, '0') +
	                      request.form->after);
	const program_result twin =
	        run_program(std::string(CGI_UNCONFINED_PROGRAM_DIR) + "/querycalc", environment, {});
	ASSERT_EQ(twin.exit_status, 0);
	ASSERT_EQ(twin.err, "");
	ASSERT_TRUE(twin.out.starts_with(html_header));
	const program_result confined =
	        run_program(program_path("querycalc"), environment, {}, 10000, wrapper_for(request.where));
	EXPECT_FALSE(confined.timed_out);
	EXPECT_EQ(confined.exit_status, 0);
	EXPECT_EQ(confined.err, "");
	EXPECT_EQ(confined.out, twin.out);
}

std::vector<environment_case> environment_cases()
{
	// Room for the few characters each form adds around the zeros.
	constexpr std::size_t longest_zeros = longest_string - sizeof "QUERY_STRING=" - 8;
	std::vector<environment_case> cases;
	for (const surroundings where : {surroundings::plain_host, surroundings::outer_filter}) {
		for (const environment_setting &setting : environment_settings) {
			for (const std::size_t zeros :
			     {std::size_t{1024}, std::size_t{70000}, longest_zeros}) {
				for (const number_form &form : number_forms) {
					std::string name = setting.name;
					name += "_" + form.name + "_" + std::to_string(zeros);
					if (where == surroundings::outer_filter) {
						name += "_under_outer_filter";
					}
					cases.push_back({name, &setting, &form, zeros, where});
				}
			}
		}
	}
	return cases;
}

std::string environment_case_name(const testing::TestParamInfo<environment_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(long_numbers, confined_in_any_environment, testing::ValuesIn(environment_cases()),
                         environment_case_name);

} // namespace
