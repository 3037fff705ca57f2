#include "cgi_response.h"

namespace {

// A first line longer than the 99 bytes the program keeps: "1+", 97 zeros,
// then a 1 that would make the sum 2 if it were read.
const std::string overlong_line = "1+" + std::string(97, '0') + "1\n";

// clang-format off
const std::vector<request_case> formcalc_cases = requests_to("formcalc", {
	{"sum", {"CONTENT_LENGTH=3"}, "3+4", "7.000000"},
	{"posted_with_cgi_environment",
	 {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
	  "CONTENT_LENGTH=4", "QUERY_STRING=1+1"},
	 "10-3",
	 "7.000000"},
	{"sum_rounds_to_single_precision", {"CONTENT_LENGTH=10"}, "16777216+1", "16777216.000000"},
	{"length_cuts_the_body", {"CONTENT_LENGTH=2"}, "3+4", "3.000000"},
	{"only_first_line_is_read", {"CONTENT_LENGTH=10"}, "3+4\n5-1", "7.000000"},
	{"first_line_after_long_length", {"CONTENT_LENGTH=150"}, "3+4\n" + std::string(146, 'x'), "7.000000"},
	{"length_larger_than_body", {"CONTENT_LENGTH=50"}, "3+4", "7.000000"},
	{"overlong_line_is_cut_to_buffer", {"CONTENT_LENGTH=200"}, overlong_line, "1.000000"},
	{"leading_blank_in_length", {"CONTENT_LENGTH= 3"}, "3+4", "7.000000"},
	{"trailing_junk_in_length", {"CONTENT_LENGTH=3abc"}, "3+4", "7.000000"},
	{"largest_int_length", {"CONTENT_LENGTH=2147483647"}, "3+4", "7.000000"},
	{"length_beyond_32_bits_saturates", {"CONTENT_LENGTH=99999999999999999999"}, "3+4", "7.000000"},
	// Lengths whose 32- or 64-bit wrap is zero or negative.
	{"length_of_2_to_the_32_saturates", {"CONTENT_LENGTH=4294967296"}, "3+4", "7.000000"},
	{"length_of_2_to_the_32_less_1_saturates", {"CONTENT_LENGTH=4294967295"}, "3+4", "7.000000"},
	{"length_of_2_to_the_64_saturates", {"CONTENT_LENGTH=18446744073709551616"}, "3+4", "7.000000"},
	{"line_feed_before_length", {"CONTENT_LENGTH=\n3"}, "3+4", "7.000000"},
	{"vertical_tab_before_length", {"CONTENT_LENGTH=\v3"}, "3+4", "7.000000"},
	{"form_feed_before_length", {"CONTENT_LENGTH=\f3"}, "3+4", "7.000000"},
	{"carriage_return_before_length", {"CONTENT_LENGTH=\r3"}, "3+4", "7.000000"},
	{"unset_length", {}, "3+4", "error1"},
	{"zero_length", {"CONTENT_LENGTH=0"}, "3+4", ""},
	{"negative_length", {"CONTENT_LENGTH=-5"}, "3+4", ""},
	{"negative_length_beyond_32_bits", {"CONTENT_LENGTH=-99999999999999999999"}, "3+4", ""},
	{"junk_length", {"CONTENT_LENGTH=abc"}, "3+4", ""},
	{"empty_length", {"CONTENT_LENGTH="}, "3+4", ""},
	{"empty_input", {"CONTENT_LENGTH=5"}, "", "error2"},
	{"unreadable_input", {"CONTENT_LENGTH=5"}, "", "error2", true},
	{"unknown_operator", {"CONTENT_LENGTH=3"}, "3*4", "error3"},
	{"html_form_pair", {"CONTENT_LENGTH=7"}, "x=3%2B4", "error3"},
	{"body_starts_with_line_feed", {"CONTENT_LENGTH=5"}, "\n3+4\n", "error3"},
});
// clang-format on

INSTANTIATE_TEST_SUITE_P(formcalc, program_request, testing::ValuesIn(formcalc_cases), case_name);

} // namespace
