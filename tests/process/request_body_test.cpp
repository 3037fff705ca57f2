#include "cgi_response.h"

namespace {

// Servers such as fcgiwrap and Apache's mod_cgid write the whole body before
// they read the reply, so every program must take in all CONTENT_LENGTH bytes
// of it, or all of its input for a chunked upload, whether or not it uses
// them, before it exits.
struct body_case {
	std::string name;
	std::string program;
	std::string body_start;
	std::string answer;
	// A chunked upload reaches the program with no CONTENT_LENGTH at all,
	// only HTTP_TRANSFER_ENCODING; it is read to the end of input.
	bool length_announced = true;
};

void PrintTo(const body_case &request, std::ostream *os)
{
	*os << request.name;
}

class whole_body : public testing::TestWithParam<body_case> {};

TEST_P(whole_body, is_read_before_exit)
{
	const body_case &request = GetParam();
	constexpr std::size_t body_size = 1 << 20;
	const std::string body = padded(request.body_start, body_size, 'x');
	std::vector<std::string> environment = {"REQUEST_METHOD=POST", "QUERY_STRING=3+4"};
	environment.push_back(request.length_announced ? "CONTENT_LENGTH=" + std::to_string(body_size)
	                                               : "HTTP_TRANSFER_ENCODING=chunked");
	const program_result result = run_program(program_path(request.program), environment, {body});
	expect_cgi_response(result, request.answer);
	EXPECT_EQ(result.input_taken, body_size);
}

// clang-format off
const body_case body_cases[] = {
	{"formcalc", "formcalc", "3+4\n", "7.000000"},
	{"querycalc", "querycalc", "1-1\n", "7.000000"},
	{"greeter", "greeter", "", greeting_page},
	{"formcalc_chunked", "formcalc", "3+4\n", "error1", false},
	{"querycalc_chunked", "querycalc", "1-1\n", "7.000000", false},
	{"greeter_chunked", "greeter", "", greeting_page, false},
};
// clang-format on

std::string body_case_name(const testing::TestParamInfo<body_case> &info)
{
	return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(every_program, whole_body, testing::ValuesIn(body_cases), body_case_name);

} // namespace
