/*
 * Holds the table of requests and the check that a FastCGI answer equals what the CGI program
 * prints. A row is copied, enlarged by its grow function if it has one, turned into a FastCGI
 * request and sent through the caller's transport. The same environment and body then go to the
 * real program, whose output is the expected value. Rows with an empty program have nothing to run
 * and are compared with their own expected text instead, so the first check applied is that the
 * request itself ended properly.
 */
#include "differential_table.h"

#include <gtest/gtest.h>

#include "cgi_response.h"

namespace {

// The list is taken by value, so the insertion changes a private copy. SCRIPT_NAME goes in front,
// and the PARAMS keep that order.
std::vector<std::string> at(const std::string &program, std::vector<std::string> environment)
{
	environment.insert(environment.begin(), "SCRIPT_NAME=/cgi-bin/" + program);
	return environment;
}

// This is 101 bytes: "1+", 97 zeros, a final 1 and the line feed. The digit that matters comes
// last, so a reader that stops before it sees 1+0 instead of 1+1.
const std::string overlong_line = "1+" + std::string(97, '0') + "1\n";

// The size must agree with the CONTENT_LENGTH=1048576 written in the rows that use this; 1 << 20
// is that number. Changing one means changing the other.
void post_1_mib(differential_case &row)
{
	row.body = padded("3+4\n", std::size_t{1} << 20, 'b');
}

// Rows using this list no QUERY_STRING of their own, since the entry is appended and would
// otherwise appear twice.
void query_of_100_kb(differential_case &row)
{
	row.environment.push_back("QUERY_STRING=" + padded("1+2", 100000, '0'));
}

// Serves the row that expects the 431 answer. That row names no program, so this environment is
// never passed to a CGI process.
void query_of_1_mib(differential_case &row)
{
	row.environment.push_back("QUERY_STRING=" + padded("3+4", std::size_t{1} << 20, '0'));
}

} // namespace

// The table is built on the first call and lives until the process ends, so the returned reference
// stays valid. Rows are filled by position: to reach record_size or grow, a row has to spell out
// body and expected first, even when they are empty. The expected text is read only for rows with
// an empty program. The body with a NUL carries an explicit length of 5, because conversion from a
// plain literal would stop after the "3".
const std::vector<differential_case> &differential_cases()
{
	// clang-format off
	static const std::vector<differential_case> cases = {
		{"greeter", "greeter", at("greeter", {}), ""},
		{"greeter_with_query_and_body", "greeter",
		 at("greeter", {"REQUEST_METHOD=POST", "QUERY_STRING=3+4", "CONTENT_LENGTH=5"}), "hello"},
		{"greeter_elsewhere", "greeter", {"SCRIPT_NAME=/apps/fast/greeter", "GATEWAY_INTERFACE=CGI/1.1"}, ""},
		{"greeter_1_mib_post", "greeter", at("greeter", {"CONTENT_LENGTH=1048576"}), "", "", 65535, post_1_mib},

		{"querycalc_sum", "querycalc", at("querycalc", {"QUERY_STRING=3+4"}), ""},
		{"querycalc_difference", "querycalc", at("querycalc", {"QUERY_STRING=10-2.5"}), ""},
		{"querycalc_full_environment", "querycalc",
		 at("querycalc", {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=3+4",
		                  "SERVER_PROTOCOL=HTTP/1.1", "SERVER_SOFTWARE=nginx", "REMOTE_ADDR=127.0.0.1"}), ""},
		{"querycalc_single_precision", "querycalc", at("querycalc", {"QUERY_STRING=16777216+1"}), ""},
		{"querycalc_overflow", "querycalc", at("querycalc", {"QUERY_STRING=3e38+3e38"}), ""},
		{"querycalc_nan", "querycalc", at("querycalc", {"QUERY_STRING=nan+1"}), ""},
		{"querycalc_hexadecimal", "querycalc", at("querycalc", {"QUERY_STRING=0x10+1"}), ""},
		{"querycalc_blank_operator", "querycalc", at("querycalc", {"QUERY_STRING=5 +3"}), ""},
		{"querycalc_percent_encoded", "querycalc", at("querycalc", {"QUERY_STRING=3%2B4"}), ""},
		{"querycalc_empty_query", "querycalc", at("querycalc", {"QUERY_STRING="}), ""},
		{"querycalc_unset_query", "querycalc", at("querycalc", {}), ""},
		{"querycalc_ignores_body", "querycalc", at("querycalc", {"QUERY_STRING=", "CONTENT_LENGTH=3"}), "3+4"},
		{"querycalc_high_bytes", "querycalc", at("querycalc", {"QUERY_STRING=1+\xff\xfe"}), ""},
		{"querycalc_100_kb_query", "querycalc", at("querycalc", {}), "", "", 65535, query_of_100_kb},
		{"querycalc_in_small_records", "querycalc", at("querycalc", {"QUERY_STRING=1e2+2"}), "", "", 3},

		{"formcalc_sum", "formcalc", at("formcalc", {"CONTENT_LENGTH=3"}), "3+4"},
		{"formcalc_post_environment", "formcalc",
		 at("formcalc", {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
		                 "CONTENT_LENGTH=4", "QUERY_STRING=1+1"}), "10-3"},
		{"formcalc_length_cuts_body", "formcalc", at("formcalc", {"CONTENT_LENGTH=2"}), "3+4"},
		{"formcalc_first_line_only", "formcalc", at("formcalc", {"CONTENT_LENGTH=10"}), "3+4\n5-1"},
		{"formcalc_length_larger_than_body", "formcalc", at("formcalc", {"CONTENT_LENGTH=50"}), "3+4"},
		{"formcalc_overlong_line", "formcalc", at("formcalc", {"CONTENT_LENGTH=200"}), overlong_line},
		{"formcalc_leading_blank_length", "formcalc", at("formcalc", {"CONTENT_LENGTH= 3"}), "3+4"},
		{"formcalc_trailing_junk_length", "formcalc", at("formcalc", {"CONTENT_LENGTH=3abc"}), "3+4"},
		{"formcalc_saturated_length", "formcalc", at("formcalc", {"CONTENT_LENGTH=99999999999999999999"}), "3+4"},
		{"formcalc_unset_length", "formcalc", at("formcalc", {}), "3+4"},
		{"formcalc_zero_length", "formcalc", at("formcalc", {"CONTENT_LENGTH=0"}), "3+4"},
		{"formcalc_negative_length", "formcalc", at("formcalc", {"CONTENT_LENGTH=-5"}), "3+4"},
		{"formcalc_junk_length", "formcalc", at("formcalc", {"CONTENT_LENGTH=abc"}), "3+4"},
		{"formcalc_empty_length", "formcalc", at("formcalc", {"CONTENT_LENGTH="}), "3+4"},
		{"formcalc_empty_body", "formcalc", at("formcalc", {"CONTENT_LENGTH=5"}), ""},
		{"formcalc_unknown_operator", "formcalc", at("formcalc", {"CONTENT_LENGTH=3"}), "3*4"},
		{"formcalc_body_starts_with_line_feed", "formcalc", at("formcalc", {"CONTENT_LENGTH=5"}), "\n3+4\n"},
		{"formcalc_nul_in_body", "formcalc", at("formcalc", {"CONTENT_LENGTH=5"}), std::string("3\0+4\n", 5)},
		{"formcalc_1_mib_post", "formcalc", at("formcalc", {"CONTENT_LENGTH=1048576"}), "", "", 65535, post_1_mib},
		{"formcalc_body_in_one_byte_records", "formcalc", at("formcalc", {"CONTENT_LENGTH=12"}), "16777216+1\nx", "", 1},

		{"unknown_program", "", at("nosuch", {"QUERY_STRING=3+4"}), "",
		 "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such program\n"},
		{"no_script_name", "", {"QUERY_STRING=3+4"}, "",
		 "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such program\n"},
		{"program_name_in_other_case", "", at("QueryCalc", {"QUERY_STRING=3+4"}), "",
		 "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such program\n"},
		{"params_over_1_mib", "", at("querycalc", {}), "",
		 "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n\r\nrequest parameters too large\n",
		 65535, query_of_1_mib},
	};
	// clang-format on
	return cases;
}

namespace {

// The request ended as served, neither refused nor cut off.
void expect_request_complete(const fcgi_client::reply &got)
{
	// A reply starts with protocol_status 0xFF, so an END_REQUEST whose body could not be read
	// fails the last check even though ended is true.
	EXPECT_TRUE(got.ended);
	EXPECT_FALSE(got.timed_out);
	EXPECT_FALSE(got.closed_early);
	EXPECT_EQ(got.protocol_status, fcgi_client::status::request_complete);
}

// The answer came as STDOUT alone, ended by its empty record.
void expect_stdout_only(const fcgi_client::reply &got)
{
	// These match what is asked of the CGI run: exit status 0 and nothing on standard error.
	EXPECT_EQ(got.app_status, 0U);
	EXPECT_TRUE(got.out_closed);
	EXPECT_EQ(got.err, "");
	EXPECT_EQ(got.stray_records, 0U);
}

} // namespace

void expect_same_as_cgi(const differential_case &row, responder_transport transport)
{
	// The table is shared and const, so the large values are added to a copy that is freed when
	// this check returns.
	differential_case grown = row;
	if (grown.grow != nullptr) {
		grown.grow(grown);
	}
	// The id and keep_conn keep their defaults, 1 and false, so this request asks for the
	// connection to be closed after the answer.
	fcgi_client::request to_send;
	to_send.params = fcgi_client::params_from_environment(grown.environment);
	to_send.body = grown.body;
	to_send.record_size = grown.record_size;
	const fcgi_client::reply got = transport(to_send);
	expect_request_complete(got);
	expect_stdout_only(got);
	if (grown.program.empty()) {
		EXPECT_EQ(got.out, grown.expected);
		return;
	}
	// Uses the grown row, not the original, so both sides see the same bytes.
	const program_result cgi =
	        run_program(program_path(grown.program), grown.environment, {grown.body, false});
	// Checked apart from the output, so that a program that crashed or complained is reported as
	// such and not just as a difference in text.
	EXPECT_EQ(cgi.exit_status, 0);
	EXPECT_EQ(cgi.err, "");
	EXPECT_EQ(got.out, cgi.out);
}
