#ifndef TESTS_CGI_RESPONSE_H
#define TESTS_CGI_RESPONSE_H

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

// The header block every response starts with.
inline const std::string html_header = "content-type:text/html\n\n";

// The page byte for byte; the greeting line is GB2312 (B6E4 B6E4 C4E3 BAC3),
// and the page ends in "</html>" with no line feed.
inline const std::string greeting_page =
        "<html>\n"
        "<TITLE>GREETER:CGI hello!</TITLE>\n"
        "<center><H1>hello, \xB6\xE4\xB6\xE4\xC4\xE3\xBA\xC3 </H1></center>\n"
        "<center><H1>hello, this is frist CGI demo! </H1></center>\n"
        "</html>";

// `start`, then `fill` up to `size` bytes: long queries and bodies.
inline std::string padded(const std::string &start, std::size_t size, char fill)
{
	std::string text = start;
	text.resize(size, fill);
	return text;
}

// One request to a program and the body it must answer with.
struct request_case {
	std::string name;
	std::vector<std::string> environment;
	std::string input;
	std::string body;
	// Standard input is an fd whose every read fails, instead of `input`.
	bool input_unreadable = false;
	// Filled in for a whole table by requests_to.
	std::string program = {};
};

// A table's rows, each addressed to `program`.
inline std::vector<request_case> requests_to(const std::string &program, std::vector<request_case> cases)
{
	for (request_case &request : cases) {
		request.program = program;
	}
	return cases;
}

// Every table of requests runs through this one check (see
// program_request_test.cpp); a table file only instantiates it.
class program_request : public testing::TestWithParam<request_case> {};

// The built program of that name, or the one in CGI_TEST_PROGRAM_DIR when
// the environment names another folder (the dynamically linked twins).
inline std::string program_path(const std::string &program)
{
	const char *dir = std::getenv("CGI_TEST_PROGRAM_DIR");
	return std::string(dir != nullptr ? dir : CGI_PROGRAM_DIR) + "/" + program;
}

inline program_result run_request(const request_case &request)
{
	return run_program(program_path(request.program), request.environment,
	                   {request.input, request.input_unreadable});
}

// Names the case in test output instead of dumping its bytes.
inline void PrintTo(const request_case &request, std::ostream *os)
{
	*os << request.name;
}

inline std::string case_name(const testing::TestParamInfo<request_case> &info)
{
	return info.param.name;
}

// What every CGI answer must be: exit status 0, silence on stderr, the header
// block and then exactly `body`.
inline void expect_cgi_response(const program_result &result, const std::string &body)
{
	EXPECT_FALSE(result.timed_out);
	EXPECT_EQ(result.exit_status, 0);
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(result.out, html_header + body);
}

#endif
