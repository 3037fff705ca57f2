// Which program a request reaches, from the SCRIPT_NAME and PATH_INFO each
// kind of server passes: CGI-style servers name the program in SCRIPT_NAME,
// Caddy and h2o leave it empty and pass the whole path in PATH_INFO.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_response.h"
#include "connection_driver.h"
#include "fcgi_client.h"
#include "protocol/protocol_state.h"
#include "routing.h"

namespace {

using fcgi_client::params_list;

const std::string not_found = program_routes::not_found_response;
const std::string too_large = protocol_state::params_too_large_response;
const std::string sum = html_header + "7.000000";
const std::string greeting = html_header + greeting_page;

struct route_case {
	std::string name;
	// In the order the server sends them; QUERY_STRING=3+4 comes after.
	params_list params;
	std::string response;
	// PARAMS content is cut into records of at most this size.
	std::size_t record_size = 65535;
	std::string body = {};
};

void PrintTo(const route_case &row, std::ostream *os)
{
	*os << row.name;
}

std::string route_case_name(const testing::TestParamInfo<route_case> &info)
{
	return info.param.name;
}

// clang-format off
const std::vector<route_case> route_cases = {
	// SCRIPT_NAME, as nginx, lighttpd, Apache and HAProxy pass it.
	{"script_name_alone", {{"SCRIPT_NAME", "/cgi-bin/querycalc"}}, sum},
	{"script_name_with_path_info_extra", {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"PATH_INFO", "/extra"}}, sum},
	{"path_info_extra_before_script_name", {{"PATH_INFO", "/extra"}, {"SCRIPT_NAME", "/cgi-bin/querycalc"}}, sum},
	{"script_name_wins_over_path_info_naming_another",
	 {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"PATH_INFO", "/greeter"}}, sum},
	{"script_name_with_empty_path_info", {{"SCRIPT_NAME", "/cgi-bin/greeter"}, {"PATH_INFO", ""}}, greeting},

	// PATH_INFO, as Caddy and h2o pass it.
	{"empty_script_name_with_path_info", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc"}}, sum},
	{"path_info_before_empty_script_name", {{"PATH_INFO", "/cgi-bin/querycalc"}, {"SCRIPT_NAME", ""}}, sum},
	{"path_info_without_script_name", {{"PATH_INFO", "/cgi-bin/greeter"}}, greeting},
	{"path_info_mounted_elsewhere", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/tools/calc/querycalc"}}, sum},
	{"path_info_to_formcalc", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/formcalc"}, {"CONTENT_LENGTH", "3"}},
	 sum, 65535, "3+4"},
	// Caddy's chunked upload: formcalc answers what the CGI program answers to it.
	{"path_info_to_formcalc_with_negative_length",
	 {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/formcalc"}, {"CONTENT_LENGTH", "-1"}}, html_header, 65535, "3+4"},
	{"script_name_naming_no_program_then_path_info",
	 {{"SCRIPT_NAME", "/cgi-bin/nosuch"}, {"PATH_INFO", "/querycalc"}}, sum},
	{"last_path_info_counts",
	 {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc"}, {"PATH_INFO", "/cgi-bin/nosuch"}}, not_found},

	// Names no program.
	{"path_info_naming_no_program", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/nosuch"}}, not_found},
	{"path_info_read_by_its_last_segment", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc/extra"}}, not_found},
	{"path_info_trailing_slash", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc/"}}, not_found},
	{"neither_names_a_program", {{"SCRIPT_NAME", "/cgi-bin/nosuch"}, {"PATH_INFO", "/extra"}}, not_found},
	{"neither_given", {}, not_found},

	// Split across records.
	{"path_info_in_one_byte_records", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc"}}, sum, 1},
	{"path_info_in_seven_byte_records", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc"}}, sum, 7},
	{"both_in_one_byte_records", {{"SCRIPT_NAME", "/cgi-bin/querycalc"}, {"PATH_INFO", "/extra"}}, sum, 1},

	// Hostile segments.
	{"long_segments_before_the_name",
	 {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/" + std::string(200000, 'x') + "/" + std::string(70000, '/') + "querycalc"}},
	 sum, 1000},
	{"long_last_segment", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/" + std::string(200000, 'q')}}, not_found},
	{"name_then_more", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalc" + std::string(100000, 'x')}}, not_found},
	{"more_then_name", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/" + std::string(100, 'x') + "querycalc"}}, not_found},
	{"name_twice_in_one_segment", {{"SCRIPT_NAME", ""}, {"PATH_INFO", "/cgi-bin/querycalcquerycalc"}}, not_found},
	{"nul_after_the_name", {{"SCRIPT_NAME", ""}, {"PATH_INFO", std::string("/cgi-bin/querycalc\0", 19)}}, not_found},
	{"nul_segment_then_name", {{"SCRIPT_NAME", ""}, {"PATH_INFO", std::string("/\0/querycalc", 12)}}, sum},
	{"long_script_name_segment_then_path_info",
	 {{"SCRIPT_NAME", "/" + std::string(100000, 's')}, {"PATH_INFO", "/cgi-bin/querycalc"}}, sum},
	{"path_info_over_the_params_budget",
	 {{"SCRIPT_NAME", ""}, {"PATH_INFO", std::string(protocol_state::max_params_size, '/') + "querycalc"}}, too_large},
};
// clang-format on

class routing : public testing::TestWithParam<route_case> {};

fcgi_client::request request_of(const route_case &row)
{
	fcgi_client::request request;
	request.params = row.params;
	request.params.emplace_back("QUERY_STRING", "3+4");
	request.record_size = row.record_size;
	request.body = row.body;
	return request;
}

TEST_P(routing, answers_the_program_the_path_names)
{
	const route_case &row = GetParam();
	const fcgi_client::reply reply = through_connection(request_of(row));
	EXPECT_TRUE(reply.ended);
	EXPECT_EQ(reply.out, row.response);
}

// The same bytes fed one at a time, as a slow server's would arrive.
TEST_P(routing, answers_the_same_fed_byte_by_byte)
{
	const route_case &row = GetParam();
	const fcgi_client::request request = request_of(row);
	protocol_state connection{default_context()};
	const std::string out = drive(connection, fcgi_client::encode(request), 1);
	EXPECT_EQ(fcgi_client::gather(fcgi_client::decode(out), request.id).out, row.response);
}

INSTANTIATE_TEST_SUITE_P(fcgi, routing, testing::ValuesIn(route_cases), route_case_name);

// Connections captured from Caddy 2.6 and h2o 2.2 as configured in deploy/,
// kept in the fuzz corpus, and the STDOUT they must get, all requests'.
struct captured_case {
	std::string file;
	std::string stdout_content;
};

std::string read_capture(const std::string &name)
{
	std::ifstream in(std::string(FCGI_CORPUS_DIR) + "/" + name, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(routing_captured, answers_what_caddy_and_h2o_send)
{
	const captured_case cases[] = {
	        {"caddy-querycalc-get", sum},
	        // CONTENT_LENGTH=-1 for a chunked body.
	        {"caddy-formcalc-chunked-post", html_header},
	        // querycalc?3+4, then formcalc with 3+4, sent with its length and chunked.
	        {"h2o-kept-connection-three-requests", sum + sum + sum},
	};
	for (const captured_case &row : cases) {
		SCOPED_TRACE(row.file);
		const std::string input = read_capture(row.file);
		ASSERT_FALSE(input.empty());
		protocol_state connection{default_context()};
		std::string out;
		for (const fcgi_client::record_read &record : fcgi_client::decode(drive(connection, input))) {
			if (record.type == fcgi_client::type::stdout_stream) {
				out += record.content;
			}
		}
		EXPECT_EQ(out, row.stdout_content);
		EXPECT_EQ(connection.fault(), nullptr);
	}
}

} // namespace
