// The FastCGI conversation byte for byte: what a connection answers to each
// sequence of records a server (or a hostile peer) sends, however the bytes
// are cut on the way.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cgi_response.h"
#include "connection_driver.h"
#include "fcgi_client.h"
#include "protocol/held_value.h"
#include "protocol/protocol_state.h"

namespace {

using namespace fcgi_client;

// The full STDOUT content for a request that names no program. The rows follow it with a
// request_complete status: to FastCGI a 404 is a request served to its end. These strings must
// stay above protocol_cases, which is built from them during static initialisation, top to bottom
// within the file.
const std::string not_found = "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nno such program\n";
// The answer to parameters over the limit, also sent as an ordinary completed response, so a kept
// connection can go on to its next request.
const std::string too_large =
        "Status: 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\n\r\n"
        "request parameters too large\n";
const std::string greeting = html_header + greeting_page;
// The calculator's result for "3+4", printed with six decimals; the row for "10-2.5" expects
// 7.500000 in the same form.
const std::string sum = html_header + "7.000000";

// A complete PARAMS stream, closed by its empty record. `record_size` is the most content one
// record carries: the default, 65535, is the largest a 16-bit length can state, and 1 spreads each
// name, value and length over many records.
std::string params(std::uint16_t id, const std::string &pairs, std::size_t record_size = 65535)
{
	return stream(type::params, id, pairs, record_size);
}

// A complete STDIN stream. Empty content gives just the empty record that ends the body, which is
// what most requests in the table finish with.
std::string body(std::uint16_t id, const std::string &content, std::size_t record_size = 65535)
{
	return stream(type::stdin_stream, id, content, record_size);
}

// The directory part doesn't matter to the choice of program: the rows with "/any/where/greeter"
// and plain "greeter" reach the same one.
std::string script(const std::string &name)
{
	return pair("SCRIPT_NAME", "/cgi-bin/" + name);
}

// A whole querycalc request for "3+4".
std::string sum_request(std::uint16_t id, bool keep_conn)
{
	// With `keep_conn` false the connection closes after the answer and reads nothing more; with
	// true it takes the next request.
	return begin_request(id, role::responder, keep_conn) +
	       params(id, script("querycalc") + pair("QUERY_STRING", "3+4")) + body(id, "");
}

// The STDOUT records of an answer without END_REQUEST.
std::string stdout_of(std::uint16_t id, const std::string &response)
{
	// The response in one record, then the empty record that ends the stream. The comparison is
	// byte for byte, so an answer split over more records would not match.
	return record(type::stdout_stream, id, response) + record(type::stdout_stream, id, "");
}

// The END_REQUEST record that follows the answer, and that stands alone after an abort.
std::string complete(std::uint16_t id)
{
	return end_request(id, status::request_complete);
}

// Management records carry request id 0, whether or not a request is in flight.
std::string get_values_result(const std::string &pairs)
{
	return record(type::get_values_result, 0, pairs);
}

// An eight-byte body: the type that was not understood, then seven zero bytes.
std::string unknown_type_record(std::uint8_t unknown)
{
	return record(type::unknown_type, 0,
	              std::string(1, static_cast<char>(unknown)) + std::string(7, '\0'));
}

// PARAMS names and values of exactly `size` bytes in all, asking querycalc
// for "3+4" (the filler after it is ignored by the calculator).
std::string params_of_size(std::size_t size)
{
	const std::string name_pair = pair("SCRIPT_NAME", "/q/querycalc");
	// Names and values count towards the size, their length bytes do not: 11 + 12 + 12 = 35 bytes
	// are fixed. For a `size` of 1000 the query is 965 bytes long. `size` must leave room for
	// "3+4" as well, so it has to be at least 38.
	const std::size_t fixed = std::string("SCRIPT_NAME/q/querycalcQUERY_STRING").size();
	return name_pair + pair("QUERY_STRING", padded("3+4", size - fixed, 'x'));
}

// Several pairs that are not needed, `count` of them with `size`-byte values.
std::string unneeded_params(std::size_t count, std::size_t size)
{
	std::string pairs;
	// Each name gets its number, so no pair repeats another. The rows use 20 values of 60,000
	// bytes, 1,200,000 in all, and 17 of 65,000, 1,105,000 in all. Since a 100,000-byte query is
	// served, it is the sum that passes the limit there and not one long value.
	for (std::size_t i = 0; i < count; ++i) {
		pairs += pair("HTTP_X_FILLER_" + std::to_string(i), std::string(size, 'v'));
	}
	return pairs;
}

// Bytes as they are, or made only when a test runs: the table is built in
// every test process, and its megabyte inputs are needed in few of them.
class input_bytes {
      public:
	// cppcheck-suppress noExplicitConstructor
	input_bytes(std::string bytes) : bytes_(std::move(bytes))
	{}
	// cppcheck-suppress noExplicitConstructor
	input_bytes(std::string (*make)()) : make_(make)
	{}
	// Builds the bytes anew on each call when there is a maker. The tests call it once for each
	// step and keep the result, which matters for inputs of a megabyte.
	[[nodiscard]] std::string get() const
	{
		return make_ != nullptr ? make_() : bytes_;
	}

      private:
	// Used only when there is no maker; otherwise it stays empty.
	std::string bytes_;
	// A plain function pointer, so a maker can't capture anything. Rows write `+[]` because the
	// plus turns the lambda into this pointer; without it the conversion to input_bytes would take
	// two user-defined steps, which the language doesn't allow implicitly.
	std::string (*make_)() = nullptr;
};

// One exchange on a connection that lives through all steps of its row. An empty `output` is a
// claim too: nothing may leave yet, as when a program is known but the body has not ended.
struct step {
	input_bytes input;
	std::string output;
	// After the input, the peer closes its side.
	bool end_of_input = false;
};

// A conversation and the state it must leave behind. The defaults describe a kept connection
// between requests, so rows whose last request has KEEP_CONN and no error leave the three flags
// out.
struct protocol_case {
	std::string name;
	std::vector<step> steps;
	// Checked after the last step only. A row whose connection must close sets it, whether by a
	// clear KEEP_CONN, the peer's end or a fault.
	bool closing = false;
	// No row sets this, so each conversation, aborted and broken ones included, must leave the
	// connection not busy.
	bool busy = false;
	// Whether a fault must be reported; its wording is not compared. The rows that set it also set
	// `closing`, as a fault ends the connection without an answer.
	bool fault = false;
};

// GoogleTest finds this through the type's namespace and prints the row's name in its messages;
// without it, it would fall back on a dump of the object's bytes.
void PrintTo(const protocol_case &row, std::ostream *os)
{
	*os << row.name;
}

// Taken as they are, so names in the table must be unique and made of letters, digits and
// underscores.
std::string protocol_case_name(const testing::TestParamInfo<protocol_case> &info)
{
	return info.param.name;
}

// clang-format off
const std::vector<protocol_case> protocol_cases = {
	// Serving.
	{"querycalc_request", {{sum_request(1, false), stdout_of(1, sum) + complete(1)}}, true},
	{"greeter_request",
	 {{begin_request(1) + params(1, script("greeter")) + body(1, ""), stdout_of(1, greeting) + complete(1)}}, true},
	{"formcalc_request",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "3")) + body(1, "3+4"),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"program_chosen_by_last_segment",
	 {{begin_request(1) + params(1, pair("SCRIPT_NAME", "/any/where/greeter")) + body(1, ""),
	   stdout_of(1, greeting) + complete(1)}}, true},
	{"script_name_without_slash",
	 {{begin_request(1) + params(1, pair("SCRIPT_NAME", "greeter")) + body(1, ""),
	   stdout_of(1, greeting) + complete(1)}}, true},
	{"unknown_program_gets_404",
	 {{begin_request(1) + params(1, script("nosuch") + pair("QUERY_STRING", "3+4")) + body(1, ""),
	   stdout_of(1, not_found) + complete(1)}}, true},
	{"missing_script_name_gets_404",
	 {{begin_request(1) + params(1, pair("QUERY_STRING", "3+4")) + body(1, ""), stdout_of(1, not_found) + complete(1)}},
	 true},
	{"trailing_slash_names_no_program",
	 {{begin_request(1) + params(1, pair("SCRIPT_NAME", "/cgi-bin/greeter/")) + body(1, ""),
	   stdout_of(1, not_found) + complete(1)}}, true},
	{"overlong_last_segment_names_no_program",
	 {{begin_request(1) + params(1, pair("SCRIPT_NAME", "/cgi-bin/" + std::string(100, 'x') + "greeter")) + body(1, ""),
	   stdout_of(1, not_found) + complete(1)}}, true},
	{"request_id_is_echoed",
	 {{sum_request(0xBEEF, false), stdout_of(0xBEEF, sum) + complete(0xBEEF)}}, true},

	// When each record leaves.
	{"answer_waits_for_the_end_of_the_body",
	 {{begin_request(1) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4") + pair("CONTENT_LENGTH", "9")), ""},
	  {record(type::stdin_stream, 1, "123456789"), ""},
	  {record(type::stdin_stream, 1, ""), stdout_of(1, sum) + complete(1)}}, true},
	{"formcalc_keeps_only_its_line",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "1000")), ""},
	  {record(type::stdin_stream, 1, "3+"), ""},
	  {record(type::stdin_stream, 1, "4\nrest of the body"), ""},
	  {+[] { return record(type::stdin_stream, 1, std::string(60000, 'z')); }, ""},
	  {record(type::stdin_stream, 1, ""), stdout_of(1, sum) + complete(1)}}, true},
	{"formcalc_line_cut_at_its_length",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "3")), ""},
	  {record(type::stdin_stream, 1, "3+45"), ""},
	  {record(type::stdin_stream, 1, ""), stdout_of(1, sum) + complete(1)}}, true},
	{"formcalc_short_body_answers_at_its_end",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "50")) + record(type::stdin_stream, 1, "3+4"), ""},
	  {record(type::stdin_stream, 1, ""), stdout_of(1, sum) + complete(1)}}, true},
	{"formcalc_empty_body",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "5")) + body(1, ""),
	   stdout_of(1, html_header + "error2") + complete(1)}}, true},
	{"formcalc_unset_length",
	 {{begin_request(1) + params(1, script("formcalc")), ""},
	  {body(1, "3+4"), stdout_of(1, html_header + "error1") + complete(1)}}, true},
	{"empty_value_is_set_not_unset",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "")) + body(1, "3+4"),
	   stdout_of(1, html_header) + complete(1)}}, true},
	{"last_value_of_a_repeated_name_counts",
	 {{begin_request(1) + params(1, script("greeter") + pair("QUERY_STRING", "1+1") + script("querycalc") + pair("QUERY_STRING", "3+4")) + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},

	// Connections kept or closed.
	{"keep_conn_serves_the_next_request",
	 {{sum_request(1, true), stdout_of(1, sum) + complete(1)},
	  {begin_request(1, role::responder, true) + params(1, script("querycalc") + pair("QUERY_STRING", "10-2.5")) + body(1, ""),
	   stdout_of(1, html_header + "7.500000") + complete(1)},
	  {sum_request(2, true), stdout_of(2, sum) + complete(2)}}},
	{"keep_conn_clear_reads_nothing_after_the_request",
	 {{sum_request(1, false) + sum_request(2, false), stdout_of(1, sum) + complete(1)}}, true},
	{"keep_conn_clear_on_the_last_request_closes",
	 {{sum_request(1, true), stdout_of(1, sum) + complete(1)},
	  {sum_request(2, false), stdout_of(2, sum) + complete(2)}}, true},

	// Record framing.
	{"padded_records",
	 {{record(type::begin_request, 1, std::string("\0\1\0\0\0\0\0\0", 8), 255) +
	   record(type::params, 1, script("querycalc") + pair("QUERY_STRING", "3+4"), 7) + record(type::params, 1, "", 1) +
	   record(type::stdin_stream, 1, "abc", 5) + record(type::stdin_stream, 1, "", 255),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"pairs_straddle_one_byte_records",
	 {{begin_request(1) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4"), 1) + body(1, "xyz", 1),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"formcalc_body_in_one_byte_records",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "3"), 1) + body(1, "3+4", 1),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"four_byte_lengths",
	 {{begin_request(1) + params(1, long_pair("SCRIPT_NAME", "/cgi-bin/querycalc") + long_pair("QUERY_STRING", "3+4")) + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"long_name_and_value_in_four_bytes",
	 {{+[] { return begin_request(1) + params(1, pair(std::string(300, 'N'), std::string(70000, 'v')) + script("querycalc") + pair("QUERY_STRING", "3+4"), 1000) + body(1, ""); },
	   stdout_of(1, sum) + complete(1)}}, true},
	{"mixed_length_forms_in_one_pair",
	 {{begin_request(1) + params(1, pair_length(11) + pair_length(18, true) + "SCRIPT_NAME/cgi-bin/querycalc" +
	                               pair_length(12, true) + pair_length(3) + "QUERY_STRING3+4") + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"empty_name_and_value",
	 {{begin_request(1) + params(1, pair("", "") + script("querycalc") + pair("", "x") + pair("QUERY_STRING", "3+4")) + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"empty_data_record_is_ignored",
	 {{begin_request(1) + record(type::data, 1, "") + params(1, script("querycalc") + pair("QUERY_STRING", "3+4")) +
	   record(type::data, 1, "filter data") + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},

	// Management records.
	{"get_values_known_names",
	 {{record(type::get_values, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MAX_REQS", "") + pair("FCGI_MPXS_CONNS", "")),
	   get_values_result(pair("FCGI_MAX_CONNS", "1024") + pair("FCGI_MAX_REQS", "1024") + pair("FCGI_MPXS_CONNS", "0"))}}},
	{"get_values_unknown_names_only",
	 {{record(type::get_values, 0, pair("FCGI_SOMETHING", "") + pair(std::string(200, 'F'), "")), get_values_result("")}}},
	{"get_values_each_name_once",
	 {{record(type::get_values, 0, pair("FCGI_MPXS_CONNS", "") + pair("FCGI_MPXS_CONNS", "1") + long_pair("FCGI_MAX_REQS", "")),
	   get_values_result(pair("FCGI_MAX_REQS", "1024") + pair("FCGI_MPXS_CONNS", "0"))}}},
	{"empty_get_values",
	 {{record(type::get_values, 0, ""), get_values_result("")}}},
	{"get_values_inside_a_request",
	 {{begin_request(1) + record(type::params, 1, script("querycalc").substr(0, 5)) +
	   record(type::get_values, 0, pair("FCGI_MPXS_CONNS", "")) +
	   record(type::params, 1, script("querycalc").substr(5) + pair("QUERY_STRING", "3+4")) + record(type::params, 1, "") + body(1, ""),
	   get_values_result(pair("FCGI_MPXS_CONNS", "0")) + stdout_of(1, sum) + complete(1)}}, true},
	{"unknown_management_type",
	 {{record(42, 0, "anything"), unknown_type_record(42)}}},
	{"begin_request_on_id_zero_is_a_management_record",
	 {{begin_request(0), unknown_type_record(type::begin_request)}}},
	{"management_result_from_the_peer_is_unknown",
	 {{record(type::get_values_result, 0, ""), unknown_type_record(type::get_values_result)},
	  {sum_request(1, false), stdout_of(1, sum) + complete(1)}}, true},

	// Roles and multiplexing.
	{"authorizer_role_is_refused",
	 {{begin_request(1, role::authorizer), end_request(1, status::unknown_role)}}, true},
	{"filter_role_is_refused",
	 {{begin_request(1, role::filter, true) + params(1, script("greeter")) + body(1, "x") + record(type::data, 1, ""),
	   end_request(1, status::unknown_role)},
	  {sum_request(2, false), stdout_of(2, sum) + complete(2)}}, true},
	{"unassigned_role_is_refused",
	 {{begin_request(7, 0x1234, true), end_request(7, status::unknown_role)}}},
	{"second_request_on_a_busy_connection",
	 {{begin_request(1, role::responder, true) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4")), ""},
	  {begin_request(2) + params(2, script("greeter")) + body(2, ""), end_request(2, status::cant_mpx_conn)},
	  {body(1, ""), stdout_of(1, sum) + complete(1)}}},

	// Aborts, and records for requests no longer in flight.
	{"abort_before_the_answer",
	 {{begin_request(1) + record(type::params, 1, script("querycalc")) + abort_request(1), complete(1)}}, true},
	{"abort_during_the_body",
	 {{begin_request(1) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4")) + record(type::stdin_stream, 1, "ab"),
	   ""},
	  {abort_request(1), complete(1)}}, true},
	{"abort_with_keep_conn_then_next_request",
	 {{begin_request(1, role::responder, true) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "9")) + abort_request(1) +
	   record(type::stdin_stream, 1, "3+4") + record(type::stdin_stream, 1, ""),
	   complete(1)},
	  {sum_request(1, false), stdout_of(1, sum) + complete(1)}}, true},
	{"abort_for_another_request_is_ignored",
	 {{begin_request(1) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4")) + abort_request(2) + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},
	{"records_for_an_ended_request_are_ignored",
	 {{sum_request(1, true) + body(1, "late") + params(1, script("greeter")) + abort_request(1),
	   stdout_of(1, sum) + complete(1)}}},
	{"records_for_another_request_are_ignored",
	 {{begin_request(1) + params(9, script("greeter")) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4")) +
	   body(9, "x") + record(type::stdout_stream, 9, "x") + body(1, ""),
	   stdout_of(1, sum) + complete(1)}}, true},

	// The peer going away.
	{"end_of_input_during_the_body",
	 {{begin_request(1) + params(1, script("querycalc") + pair("QUERY_STRING", "3+4")) + record(type::stdin_stream, 1, "abc"),
	   "", true}}, true},
	{"end_of_input_before_the_answer",
	 {{begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "9")) + record(type::stdin_stream, 1, "3+4"),
	   "", true}}, true},
	{"end_of_input_between_requests",
	 {{sum_request(1, true), stdout_of(1, sum) + complete(1), true}}, true},
	{"end_of_input_with_nothing_sent", {{std::string(), "", true}}, true},
	{"end_of_input_inside_a_header", {{begin_request(1).substr(0, 5), "", true}}, true, false, true},
	{"end_of_input_inside_content",
	 {{begin_request(1) + sum_request(1, false).substr(16, 20), "", true}}, true, false, true},

	// Broken input.
	{"wrong_version", {{record(type::begin_request, 1, std::string("\0\1\0\0\0\0\0\0", 8), 0, 2), ""}}, true, false, true},
	{"wrong_version_mid_request",
	 {{begin_request(1) + record(type::params, 1, script("greeter"), 0, 0) + body(1, ""), ""}}, true, false, true},
	{"http_instead_of_fastcgi", {{std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"), ""}}, true, false, true},
	{"begin_request_body_too_short", {{record(type::begin_request, 1, std::string(7, '\0')), ""}}, true, false, true},
	{"begin_request_body_too_long",
	 {{record(type::begin_request, 1, std::string("\0\1\0\0\0\0\0\0\0", 9)), ""}}, true, false, true},
	{"begin_request_for_the_request_in_flight",
	 {{begin_request(1) + begin_request(1) + params(1, script("greeter")) + body(1, ""), ""}}, true, false, true},
	{"record_before_any_request", {{params(1, script("greeter")), ""}}, true, false, true},
	{"stdin_before_params_end",
	 {{begin_request(1) + record(type::params, 1, script("greeter")) + body(1, "x"), ""}}, true, false, true},
	{"params_after_params_end",
	 {{begin_request(1) + params(1, script("greeter")) + record(type::params, 1, pair("A", "B")), ""}},
	 true, false, true},
	{"stdout_from_the_peer",
	 {{begin_request(1) + record(type::stdout_stream, 1, "x"), ""}}, true, false, true},
	{"end_request_from_the_peer",
	 {{begin_request(1) + end_request(1, status::request_complete), ""}}, true, false, true},
	{"unknown_type_for_the_request_in_flight",
	 {{begin_request(1) + record(42, 1, ""), ""}}, true, false, true},
	{"params_end_inside_a_name",
	 {{begin_request(1) + params(1, pair_length(10) + pair_length(0) + "abc"), ""}}, true, false, true},
	{"params_end_inside_a_length",
	 {{begin_request(1) + params(1, pair_length(300)), ""}}, true, false, true},
	{"params_end_after_a_huge_length",
	 {{begin_request(1) + params(1, pair_length(12) + pair_length(0x7FFFFFFF) + "QUERY_STRING" + "3+4"), ""}},
	 true, false, true},
	{"get_values_pair_runs_past_its_record",
	 {{record(type::get_values, 0, pair_length(14) + pair_length(0) + "FCGI_MAX"), ""}}, true, false, true},

	// Bounds.
	{"params_at_the_limit_are_served",
	 {{+[] { return begin_request(1) + params(1, params_of_size(protocol_state::max_params_size)) + body(1, ""); },
	   stdout_of(1, sum) + complete(1)}}, true},
	{"params_over_the_limit_get_431",
	 {{+[] { return begin_request(1) + params(1, params_of_size(protocol_state::max_params_size + 1)) + body(1, ""); },
	   stdout_of(1, too_large) + complete(1)}}, true},
	{"many_params_over_the_limit_get_431",
	 {{+[] { return begin_request(1) + params(1, script("greeter") + unneeded_params(20, 60000)) + body(1, "x"); },
	   stdout_of(1, too_large) + complete(1)}}, true},
	{"params_over_the_limit_then_next_request_is_served",
	 {{+[] { return begin_request(1, role::responder, true) + params(1, unneeded_params(17, 65000) + script("greeter")) + body(1, ""); },
	   stdout_of(1, too_large) + complete(1)},
	  {sum_request(1, false), stdout_of(1, sum) + complete(1)}}, true},
	{"query_string_of_100_kb",
	 {{+[] { return begin_request(1) + params(1, script("querycalc") + pair("QUERY_STRING", padded("3+4", 100000, ' '))) + body(1, ""); },
	   stdout_of(1, sum) + complete(1)}}, true},
};
// clang-format on

class protocol : public testing::TestWithParam<protocol_case> {};

// Shared by both parameterised tests, so that the way the bytes were cut can change neither the
// records nor the state at the end.
void expect_final_state(const protocol_state &connection, const protocol_case &row)
{
	EXPECT_EQ(connection.closing(), row.closing);
	EXPECT_EQ(connection.busy(), row.busy);
	// The message is evaluated only on a mismatch: when the row expected no fault, fault() is then
	// non-null, so a null pointer is never streamed.
	EXPECT_EQ(connection.fault() != nullptr, row.fault) << (row.fault ? "no fault" : connection.fault());
}

// Feeds each step and compares what left before feeding the next. This pins when a record leaves,
// which the test on cut input can't see, as it compares the whole output at once.
TEST_P(protocol, answers_with_exact_records)
{
	const protocol_case &row = GetParam();
	protocol_state connection{default_context()};
	for (std::size_t i = 0; i < row.steps.size(); ++i) {
		const step &current = row.steps[i];
		std::string out = drive(connection, current.input.get());
		// The close is reported after the step's input is taken, and the empty drive collects
		// whatever the connection still sends because of it. The rows that end this way during a
		// request expect nothing.
		if (current.end_of_input) {
			connection.end_of_input();
			out += drive(connection, "");
		}
		EXPECT_EQ(out, current.output) << "step " << i;
	}
	expect_final_state(connection, row);
	if (connection.closing()) {
		// A well-formed header: version 1, type 1 (BEGIN_REQUEST), id 1, content length 8, no
		// padding. As there is nothing wrong with it, a return of 0 shows that closing itself
		// stops the intake.
		const std::uint8_t more[] = {1, 1, 0, 1, 0, 8, 0, 0};
		EXPECT_EQ(connection.feed(more, sizeof more), 0U)
		        << "a closing connection takes no more input";
	}
}

// The whole conversation in pieces: bytes cut anywhere give the same records.
TEST_P(protocol, same_records_however_the_input_is_cut)
{
	const protocol_case &row = GetParam();
	std::string input;
	std::string expected;
	// The steps run together here without waiting for an answer in between, so the table's outputs
	// must also hold for a peer that sends everything ahead.
	for (const step &current : row.steps) {
		input += current.input.get();
		expected += current.output;
	}
	// Only the last step's flag is looked at, so a row must not set end_of_input on an earlier
	// step; joined input has no place for a close in the middle. A row needs at least one step for
	// back() to be valid.
	const bool ends = row.steps.back().end_of_input;
	// Plays the whole input on a fresh connection, divided at `cuts`, which must ascend, as each
	// piece runs from the previous cut. With {5} the pieces are bytes 0 to 4 and then 5 to the
	// end. `piece` is handed on to drive, which divides further: 1 and 7 below are bytes at a
	// time, and 0 is passed where the cut alone should divide the input.
	const auto run = [&](const std::vector<std::size_t> &cuts, std::size_t piece) {
		protocol_state connection{default_context()};
		std::string out;
		std::size_t at = 0;
		for (const std::size_t cut : cuts) {
			out += drive(connection, std::string_view(input).substr(at, cut - at), piece);
			at = cut;
		}
		out += drive(connection, std::string_view(input).substr(at), piece);
		if (ends) {
			connection.end_of_input();
			out += drive(connection, "");
		}
		// Checked for each way of cutting, not once for the row, since a state error might show at
		// a single cut position only.
		expect_final_state(connection, row);
		return out;
	};
	// The hardest cut for the parser: headers, lengths, names, values and padding all arrive
	// split, and the connection has to keep its place across each call.
	EXPECT_EQ(run({}, 1), expected) << "one byte at a time";
	EXPECT_EQ(run({}, 7), expected) << "seven bytes at a time";
	// Every cut into two pieces for short conversations; a spread of them
	// for the long ones.
	const std::size_t stride = std::max<std::size_t>(1, input.size() / 2000);
	// The division gives 0 for inputs under 2000 bytes, and the max of 1 keeps the loop moving:
	// 300 bytes try all 301 cuts. An input of 1,200,000 bytes has a stride of 600 and about 2000
	// runs. Both ends are included, where one of the two pieces is empty.
	for (std::size_t cut = 0; cut <= input.size(); cut += stride) {
		const std::string out = run({cut}, 0);
		// Stops at the first bad cut, because one cause tends to break many neighbouring positions
		// and would bury the report. The position is what's needed to find the record that was
		// split.
		if (out != expected) {
			ADD_FAILURE() << "cut at byte " << cut;
			break;
		}
	}
}

// Both TEST_P bodies above run for each row, so a new row is tested for its timing and for its
// cuts without further code.
INSTANTIATE_TEST_SUITE_P(fcgi, protocol, testing::ValuesIn(protocol_cases), protocol_case_name);

// A peer that sends GET_VALUES and whole requests without reading a byte,
// and what it must get back once it reads.
struct flood {
	std::string input;
	std::string answers;
};

// Each round asks for values and then sends a complete kept request, so the connection has two
// kinds of answer to queue and stays open throughout. The round number is the request id, which
// has 16 bits: above 65535 rounds ids would wrap, and 0 is the management id.
flood flood_of(int requests)
{
	const std::string ask =
	        record(type::get_values, 0, pair("FCGI_MAX_CONNS", "") + pair("FCGI_MPXS_CONNS", ""));
	// FCGI_MPXS_CONNS is 0 since a connection serves one request at a time; 1024 is the limit that
	// the default context reports.
	const std::string result =
	        get_values_result(pair("FCGI_MAX_CONNS", "1024") + pair("FCGI_MPXS_CONNS", "0"));
	flood made;
	for (int i = 1; i <= requests; ++i) {
		const auto id = static_cast<std::uint16_t>(i);
		// Input and answers grow in the same order, so the expected text also pins that answers
		// leave in the order of the questions.
		made.input += ask + sum_request(id, true);
		made.answers += result + stdout_of(id, sum) + complete(id);
	}
	return made;
}

// Sends a third of the output at a time, feeding what is left after each,
// until all of `input` from `used` on is taken; returns what was sent.
std::string read_slowly(protocol_state &connection, std::string_view input, std::size_t used)
{
	const auto *bytes = reinterpret_cast<const std::uint8_t *>(input.data());
	std::string out;
	// `used` advances by what feed took, which may be nothing in a round; sending is what makes
	// room again.
	while (used < input.size()) {
		const std::span<const std::uint8_t> queued = connection.output();
		// A third leaves output queued while more input comes in, so new answers are added behind
		// old ones: of 10 bytes 3 leave, of 2 bytes 1. The minimum of 1 keeps the loop moving, and
		// it requires that output is queued whenever input is still left.
		const std::size_t send = std::max<std::size_t>(1, queued.size() / 3);
		// Copied before sent() is called, since the span views the connection's own output and
		// those bytes are given up by that call.
		out.append(reinterpret_cast<const char *>(queued.data()), send);
		connection.sent(send);
		used += connection.feed(bytes + used, input.size() - used);
		// The bound must hold after each refill and not only at the first stop, as a partly
		// drained buffer is where an overrun could begin.
		EXPECT_LE(connection.output().size(), protocol_state::output_capacity);
	}
	// The last input is taken before its answers have left; driving with no input collects them.
	return out + drive(connection, "");
}

// Shows back-pressure: the connection stops taking input when its output has no room, in place of
// growing its buffer or dropping answers.
TEST(fcgi_connection_output, is_bounded_when_the_peer_does_not_read)
{
	const flood sent = flood_of(2000);
	protocol_state connection{default_context()};
	const auto *bytes = reinterpret_cast<const std::uint8_t *>(sent.input.data());
	// Nothing is sent between feeds here, so the connection has to stop part-way; the return value
	// says where the caller must resume.
	const std::size_t used = connection.feed(bytes, sent.input.size());
	EXPECT_LT(used, sent.input.size());
	EXPECT_LE(connection.output().size(), protocol_state::output_capacity);
	// A second try changes nothing while the output is still full, so an event loop can wait for
	// the socket to become writable without losing its place.
	EXPECT_EQ(connection.feed(bytes + used, sent.input.size() - used), 0U)
	        << "takes nothing until its output is sent";
	// Byte equality over 2000 rounds shows that no answer is lost, repeated or reordered by the
	// many stops.
	EXPECT_EQ(read_slowly(connection, sent.input, used), sent.answers);
	EXPECT_FALSE(connection.closing());
}

TEST(fcgi_connection_get_values, reports_the_connection_limit_it_is_given)
{
	// The first argument is the budget for parameter values, here without a limit; the second is
	// the connection limit to report.
	const shared_context shared(SIZE_MAX, 250000);
	protocol_state connection{shared.context};
	const std::string out =
	        drive(connection,
	              record(type::get_values, 0, pair("FCGI_MAX_REQS", "") + pair("FCGI_MAX_CONNS", "")));
	// Both names give the same number, as a connection carries one request at a time. The result
	// has its own fixed order: FCGI_MAX_REQS was asked first but comes second.
	EXPECT_EQ(out, get_values_result(pair("FCGI_MAX_CONNS", "250000") + pair("FCGI_MAX_REQS", "250000")));
}

// Two connections share the process's budget for parameter values: while
// one holds its QUERY_STRING (a mapping of one page), the next that would
// pass the budget holds nothing and is answered 503, while one with short
// values is served; once they end, nothing is held.
TEST(fcgi_connection_params_budget, refuses_a_request_that_would_pass_it)
{
	const auto page = static_cast<std::size_t>(::getpagesize());
	// The budget is exactly one page, so a single mapped value uses it up and a second can't fit.
	shared_context shared(page);
	protocol_state holding{shared.context};
	protocol_state refused{shared.context};
	// 3 + 597 = 600 bytes: long enough to need a mapping, while the bare "3+4" further down is
	// not. The spaces leave the sum unchanged.
	const std::string query = "3+4" + std::string(597, ' ');
	const std::string pairs = pair("SCRIPT_NAME", "/querycalc") + pair("QUERY_STRING", query);
	// The PARAMS stream but for the empty record that ends it.
	const std::string ended = params(1, pairs);
	// The empty record that ends PARAMS is a bare header of 8 bytes. Leaving it off keeps the
	// first request in the middle of its parameters, with its value already held.
	const std::string begun = begin_request(1) + ended.substr(0, ended.size() - 8);
	const std::string rest = ended.substr(ended.size() - 8) + body(1, "");
	// No answer yet, but the page is already counted: the budget is charged while parameters
	// arrive, not when the request is complete.
	EXPECT_EQ(drive(holding, begun), "");
	EXPECT_EQ(shared.budget.held(), page);
	// Taken as a baseline, so the checks below count refusals from here on.
	const std::size_t refusals = shared.budget.refusals();
	// The refused request is sent to its end, because the 503 waits for the body like any other
	// answer.
	EXPECT_EQ(drive(refused, begun + rest), answer(1, protocol_state::overloaded_response));
	EXPECT_EQ(shared.budget.refusals(), refusals + 1);
	// Short values live in the connection's own storage: never refused.
	protocol_state short_values{shared.context};
	// Served while the budget is still full, which shows that exhaustion hits long values only.
	EXPECT_EQ(drive(short_values, begin_request(1) +
	                                      params(1, pair("SCRIPT_NAME", "/querycalc") +
	                                                        pair("QUERY_STRING", "3+4")) +
	                                      body(1, "")),
	          answer(1, "content-type:text/html\n\n7.000000"));
	EXPECT_EQ(shared.budget.refusals(), refusals + 1);
	// The refusal of its neighbour has not disturbed the first request: it completes with the
	// value it held, and its page goes back to the budget.
	EXPECT_EQ(drive(holding, rest), answer(1, "content-type:text/html\n\n7.000000"));
	EXPECT_EQ(shared.budget.held(), 0U);
}

// munmap can fail (at vm.max_map_count, for one); the mapping then stays,
// and so does its cost: neither the request's end nor the connection's close
// gives back budget for memory still taken. While it stays, the connection's
// next long value cannot be held beside it and is refused; once the mapping
// goes, so does its cost.
int refuse_unmap(void * /*mapping*/, std::size_t /*size*/)
{
	// Fails the way munmap does, with -1 and errno set, and leaves the mapping in place.
	errno = ENOMEM;
	return -1;
}

TEST(fcgi_connection_params_budget, keeps_a_mapping_that_fails_to_unmap_counted)
{
	const auto page = static_cast<std::size_t>(::getpagesize());
	// Four pages leave room for more mappings, so the refusal below can't come from an exhausted
	// budget; it comes from the connection's one long value still being stuck.
	shared_context shared(4 * page);
	const std::string pairs =
	        pair("SCRIPT_NAME", "/querycalc") + pair("QUERY_STRING", "3+4" + std::string(597, ' '));
	// KEEP_CONN is set so that the same connection can take this request a second time.
	const std::string request = begin_request(1, role::responder, true) + params(1, pairs) + body(1, "");
	// Replaced without naming an object, so the failing call applies beyond this one connection.
	// The previous call is kept and put back below; the checks in between are EXPECTs, which don't
	// return early, so the restoring line is reached even when one fails.
	const held_value::unmap_call munmap_call = held_value::replace_unmap(refuse_unmap);
	protocol_state connection{shared.context};
	// The first request is answered in full: a failed unmap matters only after the value has been
	// used.
	EXPECT_EQ(drive(connection, request), answer(1, "content-type:text/html\n\n7.000000"));
	EXPECT_EQ(shared.budget.held(), page);
	EXPECT_EQ(drive(connection, request), answer(1, protocol_state::overloaded_response));
	// Closing tries to unmap again and fails again, so the page must stay counted.
	connection.closed();
	EXPECT_EQ(shared.budget.held(), page);
	held_value::replace_unmap(munmap_call);
	// closed() may be called again: with the real call restored, this second try unmaps the page
	// and only then is its cost given back.
	connection.closed();
	EXPECT_EQ(shared.budget.held(), 0U);
}

// Which ends let the event loop close a connection as soon as its answer has
// left: only a request whose STDIN ended, without KEEP_CONN and with no
// fault. Every other close may leave the peer still sending.
struct clean_end_case {
	const char *name;
	std::string input;
	// The peer closes after `input`, reported separately because a close is not a byte in the
	// stream.
	bool end_of_input;
	bool closing;
	// True only together with `closing`, but not the other way round: five of the rows close
	// without a clean end.
	bool clean;
};

TEST(protocol_clean_end, only_a_request_ended_by_its_stdin_without_keep_conn)
{
	// Parameters complete and the body still open, the common start for the abort and for the
	// peer's end in mid-request.
	const std::string begun = begin_request(1) + params(1, script("querycalc"));
	// The row with a fault has a kept answer before it, so a good end earlier on the connection
	// must not make a later broken one look clean. The abort also gets a complete answer, yet
	// isn't clean, as its STDIN never ended.
	const clean_end_case cases[] = {
	        {"a request without KEEP_CONN", sum_request(1, false), false, true, true},
	        {"a formcalc request with a body",
	         begin_request(1) + params(1, script("formcalc") + pair("CONTENT_LENGTH", "3")) + body(1, "3+4"),
	         false, true, true},
	        {"a kept request", sum_request(1, true), false, false, false},
	        {"an abort", begun + record(type::abort_request, 1, ""), false, true, false},
	        {"a role a responder does not play", begin_request(1, role::authorizer), false, true, false},
	        {"a fault after a kept answer",
	         sum_request(1, true) + record(type::begin_request, 2, std::string(8, '\0'), 0, 2), false, true,
	         false},
	        {"the peer's end between kept requests", sum_request(1, true), true, true, false},
	        {"the peer's end mid-request", begun, true, true, false},
	};
	// A new connection for each row, so no state carries over; the trace puts the row's name into
	// any failure.
	for (const clean_end_case &row : cases) {
		SCOPED_TRACE(row.name);
		protocol_state connection{default_context()};
		(void)drive(connection, row.input);
		if (row.end_of_input) {
			connection.end_of_input();
		}
		EXPECT_EQ(connection.closing(), row.closing);
		// Checked apart from closing(), since a caller that took every close for a clean one would
		// close while the peer may still be sending.
		EXPECT_EQ(connection.ended_cleanly(), row.clean);
	}
}

} // namespace
