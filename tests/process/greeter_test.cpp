#include "cgi_response.h"

namespace {

// clang-format off
const std::vector<request_case> greeter_cases = requests_to("greeter", {
	{"no_environment", {}, "", greeting_page},
	{"query_and_body",
	 {"REQUEST_METHOD=POST", "QUERY_STRING=3+4", "CONTENT_LENGTH=3"},
	 "3+4",
	 greeting_page},
	{"unreadable_input", {"CONTENT_LENGTH=5"}, "", greeting_page, true},
});
// clang-format on

INSTANTIATE_TEST_SUITE_P(greeter, program_request, testing::ValuesIn(greeter_cases), case_name);

} // namespace
