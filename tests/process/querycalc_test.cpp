#include "cgi_response.h"

namespace {

// clang-format off
const std::vector<request_case> querycalc_cases = requests_to("querycalc", {
	{"sum", {"QUERY_STRING=3+4"}, "", "7.000000"},
	{"difference", {"QUERY_STRING=10-2.5"}, "", "7.500000"},
	{"negative_operand", {"QUERY_STRING=3+-4"}, "", "-1.000000"},
	{"full_cgi_environment",
	 {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=3+4", "SERVER_PROTOCOL=HTTP/1.1",
	  "SCRIPT_NAME=/cgi-bin/querycalc"},
	 "",
	 "7.000000"},
	// Double arithmetic would give 16777217.
	{"sum_rounds_to_single_precision", {"QUERY_STRING=16777216+1"}, "", "16777216.000000"},
	{"tiny_negative_result_keeps_sign", {"QUERY_STRING=0-0.0000001"}, "", "-0.000000"},
	{"tie_rounds_to_even_digit", {"QUERY_STRING=0.0078125+0"}, "", "0.007812"},
	{"large_value_has_no_exponent", {"QUERY_STRING=1e10+1"}, "", "10000000000.000000"},
	{"sum_overflows_to_inf", {"QUERY_STRING=3e38+3e38"}, "", "inf"},
	{"difference_overflows_to_minus_inf", {"QUERY_STRING=-3e38-3e38"}, "", "-inf"},
	{"operand_overflows_to_inf", {"QUERY_STRING=1e39+0"}, "", "inf"},
	{"nan_operand", {"QUERY_STRING=nan+1"}, "", "nan"},
	{"negative_nan_operand_keeps_its_sign", {"QUERY_STRING=-nan-1"}, "", "-nan"},
	// A NaN made from no NaN answers as x86_64's has always, on every
	// architecture (arm64's own would have no sign).
	{"infinities_cancelling_in_a_difference", {"QUERY_STRING=inf-inf"}, "", "-nan"},
	{"infinities_cancelling_in_a_sum", {"QUERY_STRING=-inf+inf"}, "", "-nan"},
	{"hexadecimal_operand", {"QUERY_STRING=0x10+1"}, "", "17.000000"},
	{"exponent_operand", {"QUERY_STRING=1e2+2"}, "", "102.000000"},
	{"missing_second_number_is_zero", {"QUERY_STRING=5+"}, "", "5.000000"},
	{"blank_before_numbers_is_skipped", {"QUERY_STRING= 5+ 3"}, "", "8.000000"},
	{"trailing_text_is_ignored", {"QUERY_STRING=5+3abc"}, "", "8.000000"},
	{"blank_is_read_as_operator", {"QUERY_STRING=5 +3"}, "", "error"},
	{"exponent_takes_the_sign", {"QUERY_STRING=1e+2"}, "", "error"},
	{"unknown_operator", {"QUERY_STRING=5*3"}, "", "error"},
	{"single_number", {"QUERY_STRING=5"}, "", "error"},
	{"percent_encoded_plus_is_not_decoded", {"QUERY_STRING=3%2B4"}, "", "error"},
	{"html_form_pair", {"QUERY_STRING=x=3%2B4"}, "", "error"},
	{"empty_query", {"QUERY_STRING="}, "", "error"},
	{"unset_query", {}, "", "error"},
	{"request_body_is_not_evaluated", {"QUERY_STRING=", "CONTENT_LENGTH=3"}, "3+4", "error"},
});
// clang-format on

INSTANTIATE_TEST_SUITE_P(querycalc, program_request, testing::ValuesIn(querycalc_cases), case_name);

} // namespace
