// Input nobody sends by accident: lengths at and past the integer limits,
// huge values, NUL and every other byte value. Each must still get the
// header, the body the rules give, exit status 0 and nothing on stderr.
#include "cgi_response.h"

namespace {

constexpr std::size_t kibibyte = 1024;
// Linux refuses an environment string of 128 KiB or more (NUL included), so
// this is the longest query any server can hand a program.
constexpr std::size_t longest_query = 128 * kibibyte - sizeof "QUERY_STRING=";

std::string every_byte_from(int first)
{
	std::string bytes;
	for (int value = first; value <= 0xFF; ++value) {
		bytes.push_back(static_cast<char>(value));
	}
	return bytes;
}

// clang-format off
const std::vector<request_case> hostile_query_cases = requests_to("querycalc", {
	{"longest_query", {"QUERY_STRING=" + padded("3+4", longest_query, 'x')}, "", "7.000000"},
	{"longest_decimal_number", {"QUERY_STRING=" + padded("", longest_query - 2, '9') + "+1"}, "", "inf"},
	{"longest_hex_number", {"QUERY_STRING=" + padded("0x", longest_query - 2, 'f') + "-1"}, "", "inf"},
	{"every_byte_value", {"QUERY_STRING=" + every_byte_from(1)}, "", "error"},
});
// clang-format on

// clang-format off
const std::vector<request_case> hostile_form_cases = requests_to("formcalc", {
	{"length_just_past_int", {"CONTENT_LENGTH=2147483648"}, "3+4", "7.000000"},
	{"length_past_64_bits", {"CONTENT_LENGTH=9223372036854775808"}, "3+4", "7.000000"},
	{"negative_length_just_past_int", {"CONTENT_LENGTH=-2147483649"}, "3+4", ""},
	{"length_with_blanks_and_plus", {"CONTENT_LENGTH=  +7"}, "3+4", "7.000000"},
	{"hexadecimal_length_reads_as_zero", {"CONTENT_LENGTH=0x10"}, "3+4", ""},
	{"nul_before_line_feed", {"CONTENT_LENGTH=6"}, std::string("3+4\0\n", 5), "7.000000"},
	{"nul_before_operator", {"CONTENT_LENGTH=6"}, std::string("3\0+4\n", 5), "error3"},
	{"length_larger_than_body_sent", {"CONTENT_LENGTH=1000"}, "3-4", "-1.000000"},
	{"body_without_line_feed", {"CONTENT_LENGTH=100"}, "5-1", "4.000000"},
	{"body_of_every_byte_value", {"CONTENT_LENGTH=256"}, every_byte_from(0), "error3"},
	{"line_of_128_kib", {"CONTENT_LENGTH=131072"}, padded("3+4", 128 * kibibyte, 'x'), "7.000000"},
	{"line_of_high_bytes", {"CONTENT_LENGTH=300"}, padded("", 300, '\xFF'), "error3"},
});
// clang-format on

INSTANTIATE_TEST_SUITE_P(hostile_querycalc, program_request, testing::ValuesIn(hostile_query_cases),
                         case_name);
INSTANTIATE_TEST_SUITE_P(hostile_formcalc, program_request, testing::ValuesIn(hostile_form_cases), case_name);

// Every byte value as the operator, in the query and in the body: only '+'
// and '-' are operators, whatever else stands there is the failure message.
TEST(operator_byte_sweep, only_plus_and_minus_are_operators)
{
	for (int value = 0; value <= 0xFF; ++value) {
		const char byte = static_cast<char>(value);
		const std::string expression{'3', byte, '4'};
		SCOPED_TRACE("operator byte " + std::to_string(value));
		const std::string result = byte == '+' ? "7.000000" : byte == '-' ? "-1.000000" : "";
		expect_cgi_response(run_program(program_path("formcalc"), {"CONTENT_LENGTH=3"}, {expression}),
		                    result.empty() ? "error3" : result);
		// An environment value ends at its first NUL, so NUL cannot be sent.
		if (value != 0) {
			expect_cgi_response(
			        run_program(program_path("querycalc"), {"QUERY_STRING=" + expression}, {}),
			        result.empty() ? "error" : result);
		}
	}
}

} // namespace
