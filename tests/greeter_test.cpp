/*
 * Runs greeter once per table row and expects the same greeting page each time, whether the row
 * gives no environment, a query with a 3-byte body, or a CONTENT_LENGTH of 5 with an empty body.
 */
#include "cgi_response.h"

namespace {

class greeter_request : public testing::TestWithParam<request_case> {};

TEST_P(greeter_request, answers_with_the_greeting_page)
{
	const request_case &request = GetParam();
	expect_cgi_response(run_request("greeter", request), request.body);
}

const request_case greeter_cases[] = {
	{"no_environment", {}, "", greeting_page},
	{"query_and_body",
	 {"REQUEST_METHOD=POST", "QUERY_STRING=3+4", "CONTENT_LENGTH=3"},
	 "3+4",
	 greeting_page},
	{"unreadable_input", {"CONTENT_LENGTH=5"}, "", greeting_page, true},
};

INSTANTIATE_TEST_SUITE_P(table, greeter_request, testing::ValuesIn(greeter_cases), case_name);

} // namespace
