// The responder's metrics in process: the exact text Prometheus reads, and
// what a connection counts for each way a request ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_response.h"
#include "connection_driver.h"
#include "fcgi_client.h"
#include "metrics/counters.h"
#include "metrics/text.h"
#include "protocol/protocol_state.h"

namespace {

using namespace fcgi_client;

// Renders into a string of the full capacity and cuts it to the length render_text returns. A
// return of 0, which render_text gives when the text doesn't fit, leaves an empty string, so an
// exact comparison against it fails plainly.
std::string rendered(const metrics::totals &values, const char *version)
{
	std::string text(metrics::text_capacity, '\0');
	// The arguments are evaluated before resize changes the string, so data() and size() still
	// describe the whole buffer while the text is written.
	text.resize(metrics::render_text(values, version, text.data(), text.size()));
	return text;
}

// Sets a handful of counts and leaves the rest alone, so the zeros in the expected text also pin
// that a default-made totals starts at zero and that a series whose count is 0 is still printed.
TEST(metrics_text, renders_a_small_fixture_exactly)
{
	metrics::totals values;
	// The first index is the program and the second the outcome, in the order the expected lines
	// list them: greeter, querycalc, formcalc, unknown, and within each answered, not_found,
	// params_too_large, aborted, timed_out, overloaded. So [2][3] must surface as formcalc with
	// aborted. If names and indices drift apart, a number lands on the wrong line and the
	// comparison fails.
	values.requests[0][0] = 3;  // greeter, answered
	values.requests[2][3] = 1;  // formcalc, aborted
	values.requests[3][1] = 12; // unknown, not_found
	// Index 0 and index 9 of the eleven reasons: the expected text has bad_version first and
	// closed_inside_record tenth, with output_full after it at 0.
	values.faults[0] = 1;       // bad_version
	values.faults[9] = 4;       // closed_inside_record
	// The three events don't print side by side: the gauge of active connections stands between
	// events[0] and events[1], so the order of the text is not the order of the array.
	values.events[0] = 20;      // connections accepted
	values.events[1] = 5;       // limit reached
	values.events[2] = 2;       // peers refused
	values.active_connections = 7;
	values.workers = 2;
	values.restarts_by_signal = 1;
	values.restarts_by_exit = 6;
	// Index 1 is left out on purpose of the fixture's values and must print as made_room 0 between
	// the other two reasons.
	values.metrics_cuts[0] = 9; // request timed out
	values.metrics_cuts[2] = 1; // exchange timed out
	values.start_time = 1700000000;
	// One comparison covers the order of the families, their HELP and TYPE lines, each label and
	// the final newline. A new program, outcome, fault or metric therefore needs its lines added
	// here, in the place where render_text writes them.
	EXPECT_EQ(rendered(values, "1.2.3"),
	          "# HELP fcgi_responder_requests_total FastCGI requests in the responder role, by the "
	          "program named (unknown when none was) and how each ended.\n"
	          "# TYPE fcgi_responder_requests_total counter\n"
	          "fcgi_responder_requests_total{program=\"greeter\",outcome=\"answered\"} 3\n"
	          "fcgi_responder_requests_total{program=\"greeter\",outcome=\"not_found\"} 0\n"
	          "fcgi_responder_requests_total{program=\"greeter\",outcome=\"params_too_large\"} 0\n"
	          "fcgi_responder_requests_total{program=\"greeter\",outcome=\"aborted\"} 0\n"
	          "fcgi_responder_requests_total{program=\"greeter\",outcome=\"timed_out\"} 0\n"
	          "fcgi_responder_requests_total{program=\"greeter\",outcome=\"overloaded\"} 0\n"
	          "fcgi_responder_requests_total{program=\"querycalc\",outcome=\"answered\"} 0\n"
	          "fcgi_responder_requests_total{program=\"querycalc\",outcome=\"not_found\"} 0\n"
	          "fcgi_responder_requests_total{program=\"querycalc\",outcome=\"params_too_large\"} 0\n"
	          "fcgi_responder_requests_total{program=\"querycalc\",outcome=\"aborted\"} 0\n"
	          "fcgi_responder_requests_total{program=\"querycalc\",outcome=\"timed_out\"} 0\n"
	          "fcgi_responder_requests_total{program=\"querycalc\",outcome=\"overloaded\"} 0\n"
	          "fcgi_responder_requests_total{program=\"formcalc\",outcome=\"answered\"} 0\n"
	          "fcgi_responder_requests_total{program=\"formcalc\",outcome=\"not_found\"} 0\n"
	          "fcgi_responder_requests_total{program=\"formcalc\",outcome=\"params_too_large\"} 0\n"
	          "fcgi_responder_requests_total{program=\"formcalc\",outcome=\"aborted\"} 1\n"
	          "fcgi_responder_requests_total{program=\"formcalc\",outcome=\"timed_out\"} 0\n"
	          "fcgi_responder_requests_total{program=\"formcalc\",outcome=\"overloaded\"} 0\n"
	          "fcgi_responder_requests_total{program=\"unknown\",outcome=\"answered\"} 0\n"
	          "fcgi_responder_requests_total{program=\"unknown\",outcome=\"not_found\"} 12\n"
	          "fcgi_responder_requests_total{program=\"unknown\",outcome=\"params_too_large\"} 0\n"
	          "fcgi_responder_requests_total{program=\"unknown\",outcome=\"aborted\"} 0\n"
	          "fcgi_responder_requests_total{program=\"unknown\",outcome=\"timed_out\"} 0\n"
	          "fcgi_responder_requests_total{program=\"unknown\",outcome=\"overloaded\"} 0\n"
	          "# HELP fcgi_responder_connections_accepted_total FastCGI connections the workers "
	          "accepted.\n"
	          "# TYPE fcgi_responder_connections_accepted_total counter\n"
	          "fcgi_responder_connections_accepted_total 20\n"
	          "# HELP fcgi_responder_connections_active FastCGI connections the workers hold now.\n"
	          "# TYPE fcgi_responder_connections_active gauge\n"
	          "fcgi_responder_connections_active 7\n"
	          "# HELP fcgi_responder_connection_limit_reached_total Times a worker stopped accepting "
	          "because it held --max-connections connections.\n"
	          "# TYPE fcgi_responder_connection_limit_reached_total counter\n"
	          "fcgi_responder_connection_limit_reached_total 5\n"
	          "# HELP fcgi_responder_peers_refused_total Connections closed unserved because the peer "
	          "is outside --allow-from.\n"
	          "# TYPE fcgi_responder_peers_refused_total counter\n"
	          "fcgi_responder_peers_refused_total 2\n"
	          "# HELP fcgi_responder_protocol_faults_total FastCGI connections cut off because the "
	          "peer broke the protocol, by kind of fault.\n"
	          "# TYPE fcgi_responder_protocol_faults_total counter\n"
	          "fcgi_responder_protocol_faults_total{reason=\"bad_version\"} 1\n"
	          "fcgi_responder_protocol_faults_total{reason=\"bad_begin_request\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"begin_request_in_flight\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"record_before_begin\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"unexpected_record_type\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"params_after_end\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"stdin_before_params_end\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"params_pair_cut\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"get_values_pair_cut\"} 0\n"
	          "fcgi_responder_protocol_faults_total{reason=\"closed_inside_record\"} 4\n"
	          "fcgi_responder_protocol_faults_total{reason=\"output_full\"} 0\n"
	          "# HELP fcgi_responder_workers Worker processes running now.\n"
	          "# TYPE fcgi_responder_workers gauge\n"
	          "fcgi_responder_workers 2\n"
	          "# HELP fcgi_responder_worker_restarts_total Workers that died and were started again, "
	          "by cause: killed by a signal, or exited.\n"
	          "# TYPE fcgi_responder_worker_restarts_total counter\n"
	          "fcgi_responder_worker_restarts_total{cause=\"signal\"} 1\n"
	          "fcgi_responder_worker_restarts_total{cause=\"exit\"} 6\n"
	          "# HELP fcgi_responder_metrics_exchanges_cut_total Metrics exchanges closed before "
	          "their answer left, by reason: request line and headers not complete within 1 s, "
	          "closed to make room for a newer connection while every exchange was taken, or "
	          "answer not taken within 5 s.\n"
	          "# TYPE fcgi_responder_metrics_exchanges_cut_total counter\n"
	          "fcgi_responder_metrics_exchanges_cut_total{reason=\"request_timeout\"} 9\n"
	          "fcgi_responder_metrics_exchanges_cut_total{reason=\"made_room\"} 0\n"
	          "fcgi_responder_metrics_exchanges_cut_total{reason=\"exchange_timeout\"} 1\n"
	          "# HELP fcgi_responder_start_time_seconds When the responder started, in seconds since "
	          "the Unix epoch.\n"
	          "# TYPE fcgi_responder_start_time_seconds gauge\n"
	          "fcgi_responder_start_time_seconds 1700000000\n"
	          "# HELP fcgi_responder_build_info The responder's version, as a label; always 1.\n"
	          "# TYPE fcgi_responder_build_info gauge\n"
	          "fcgi_responder_build_info{version=\"1.2.3\"} 1\n");
}

// The answer's buffer holds the text whatever the counts have grown to.
TEST(metrics_text, fits_every_count_at_its_largest)
{
	// The largest 64-bit count has 20 decimal digits, 18446744073709551615, so no other value
	// takes more room in the text.
	constexpr std::uint64_t most = UINT64_MAX;
	metrics::totals values;
	// Every cell of the table gets the longest number, since the total length depends on each of
	// them and not only on the largest.
	for (auto &program_row : values.requests) {
		std::ranges::fill(program_row, most);
	}
	std::ranges::fill(values.faults, most);
	std::ranges::fill(values.events, most);
	std::ranges::fill(values.metrics_cuts, most);
	values.active_connections = values.workers = values.restarts_by_signal = most;
	values.restarts_by_exit = values.start_time = most;
	// The array has exactly the capacity that the renderer's header promises, so adding metrics
	// without raising text_capacity makes render_text return 0 below.
	char text[metrics::text_capacity];
	const std::size_t size = metrics::render_text(values, "1.0.0", text, sizeof text);
	EXPECT_GT(size, 0U);
	// A size above 0 says the text fitted; this line shows that a number of full width arrives
	// whole, with all 20 digits and its line end.
	EXPECT_NE(std::string(text, size).find("fcgi_responder_workers 18446744073709551615\n"),
	          std::string::npos);
	// With one byte less than the text needs, the result is 0 and not a shortened text, so a
	// caller can tell "did not fit" from a valid length and never serves a cut sample.
	EXPECT_EQ(metrics::render_text(values, "1.0.0", text, size - 1), 0U);
}

// --- What a connection counts ----------------------------------------------

struct counted_case {
	std::string name;
	// The raw FastCGI records the peer sends, in one string.
	std::string input;
	// The peer closes once everything is sent.
	bool then_closes;
	// The single cell of the request table that must grow by one; empty when the input begins no
	// request that counts.
	std::optional<std::pair<metrics::program, metrics::outcome>> request;
	// The single fault that must be counted, or empty. A row may have both this and a request: a
	// fault in the body also ends the request in flight as aborted.
	std::optional<metrics::fault> fault;
	// The process's budget for parameter values while the row runs.
	std::size_t params_budget = SIZE_MAX;
};

std::string script(const std::string &name)
{
	return pair("SCRIPT_NAME", "/cgi-bin/" + name);
}

// A complete request with id 1. An empty `body_text` still adds the empty STDIN record that ends
// the body, without which the request would stay unanswered.
std::string request_of(const std::string &pairs, const std::string &body_text = "")
{
	return begin_request(1) + stream(type::params, 1, pairs) + stream(type::stdin_stream, 1, body_text);
}

// Stops after the end of PARAMS: the program is known by then but the body is still open, so
// whatever follows in a row ends a request in flight.
std::string begun_with(const std::string &pairs)
{
	return begin_request(1) + stream(type::params, 1, pairs);
}

// One row for each way a request or connection can end here. The program is counted by name only
// once the parameters are complete: an abort after their end counts for querycalc, while an abort
// before it counts as unknown although SCRIPT_NAME had already arrived. A name that matches no
// program is unknown too.
std::vector<counted_case> counted_cases()
{
	using metrics::fault;
	using metrics::outcome;
	using metrics::program;
	// The X value alone is 1 << 20 = 1,048,576 bytes, and the names and SCRIPT_NAME come on top.
	// The greeter is named first, yet the row expects unknown, because a request refused for its
	// size never gets to choose a program.
	const std::string too_large = pair("SCRIPT_NAME", "/cgi-bin/greeter") +
	                              long_pair("X", std::string(std::size_t{1} << 20, 'x'));
	// The values follow the order of the struct: name, input, then_closes, request, fault and, in
	// one row, the budget. In "closed inside a record" the input stops after 5 of a header's 8
	// bytes, so there is a fault but no request. "refused for memory" sets a value of 4096 bytes
	// against a budget of 1024. "not a responder" counts nothing at all, as the metric covers the
	// responder role only.
	return {
	        {"greeter",
	         request_of(script("greeter")),
	         false,
	         {{program::greeter, outcome::answered}},
	         {}},
	        {"querycalc",
	         request_of(script("querycalc") + pair("QUERY_STRING", "3+4")),
	         false,
	         {{program::querycalc, outcome::answered}},
	         {}},
	        {"formcalc",
	         request_of(script("formcalc") + pair("CONTENT_LENGTH", "3"), "3+4"),
	         false,
	         {{program::formcalc, outcome::answered}},
	         {}},
	        {"named by PATH_INFO",
	         request_of(pair("SCRIPT_NAME", "") + pair("PATH_INFO", "/cgi-bin/greeter")),
	         false,
	         {{program::greeter, outcome::answered}},
	         {}},
	        {"no such program",
	         request_of(script("nothing")),
	         false,
	         {{program::unknown, outcome::not_found}},
	         {}},
	        {"parameters too large",
	         request_of(too_large),
	         false,
	         {{program::unknown, outcome::params_too_large}},
	         {}},
	        {"aborted after its parameters",
	         begun_with(script("querycalc")) + abort_request(1),
	         false,
	         {{program::querycalc, outcome::aborted}},
	         {}},
	        {"aborted before the end of its parameters",
	         begin_request(1) + record(type::params, 1, script("greeter")) + abort_request(1),
	         false,
	         {{program::unknown, outcome::aborted}},
	         {}},
	        {"peer closed in the body",
	         begun_with(script("formcalc")) + record(type::stdin_stream, 1, "3+"),
	         true,
	         {{program::formcalc, outcome::aborted}},
	         {}},
	        {"peer broke the protocol in the body",
	         begun_with(script("greeter")) + record(type::stdin_stream, 1, "x", 0, 2),
	         false,
	         {{program::greeter, outcome::aborted}},
	         fault::bad_version},
	        {"record before any request",
	         record(type::params, 1, ""),
	         false,
	         {},
	         fault::record_before_begin},
	        {"closed inside a record",
	         begin_request(1).substr(0, 5),
	         true,
	         {},
	         fault::closed_inside_record},
	        {"refused for memory",
	         request_of(script("querycalc") + pair("QUERY_STRING", std::string(4096, '1'))),
	         false,
	         {{program::querycalc, outcome::overloaded}},
	         {},
	         1024},
	        {"not a responder", begin_request(1, role::authorizer), false, {}, {}},
	};
}

// Holds no state of its own; what the runs share is the process's metrics slot, which the test
// reads before and after.
class counted : public testing::TestWithParam<counted_case> {};

// Clears `values` before adding the slot, so that a snapshot holds this slot's counts alone.
// own_slot is dereferenced and must point to a slot by the time a test runs.
void snapshot(metrics::totals &values)
{
	values = {};
	values.add(*metrics::own_slot);
}

// Exactly the row's request and fault are counted, and nothing else.
TEST_P(counted, once_per_request_and_fault)
{
	const counted_case &row = GetParam();
	SCOPED_TRACE(row.name);
	// The slot keeps what earlier tests in the same process counted, so only the difference
	// between two snapshots says what this row did.
	metrics::totals before;
	snapshot(before);
	{
		// Declared before the connection, and so destroyed after it, because the connection works
		// on this context until its end. The enclosing block closes both before the second
		// snapshot, which then includes anything counted as they go away.
		const shared_context shared(row.params_budget);
		protocol_state connection{shared.context};
		(void)drive(connection, row.input);
		// Reports the peer's close after all input is taken. The two rows that set it are the ones
		// whose expected count comes from the close itself.
		if (row.then_closes) {
			connection.end_of_input();
		}
	}
	metrics::totals after;
	snapshot(after);
	// Walks the whole table and not just the row's cell, so a request counted twice, or under a
	// second program or outcome, fails as well.
	for (std::size_t p = 0; p < metrics::program_count; ++p) {
		for (std::size_t o = 0; o < metrics::outcome_count; ++o) {
			// An empty `request` makes this false for each cell, so nothing may grow. The casts
			// rely on the enumerators having the same values as the indices of the tables and
			// their names.
			const bool expected = row.request &&
			                      static_cast<std::size_t>(row.request->first) == p &&
			                      static_cast<std::size_t>(row.request->second) == o;
			EXPECT_EQ(after.requests[p][o] - before.requests[p][o], expected ? 1U : 0U)
			        << metrics::program_names[p] << " " << metrics::outcome_names[o];
		}
	}
	// The same check for faults: the row's own reason grows by one and the others stay, or all
	// stay when the row has none.
	for (std::size_t f = 0; f < metrics::fault_count; ++f) {
		const bool expected = row.fault && static_cast<std::size_t>(*row.fault) == f;
		EXPECT_EQ(after.faults[f] - before.faults[f], expected ? 1U : 0U) << metrics::fault_names[f];
	}
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and refuses
// duplicates. "no such program" becomes no_such_program; capitals turn into underscores too, so
// two rows must differ in more than the characters replaced here.
std::string row_name(const testing::TestParamInfo<counted_case> &row)
{
	std::string name = row.param.name;
	std::ranges::transform(name, name.begin(), [](char c) {
		return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_';
	});
	return name;
}

// ValuesIn copies the rows, so the vector that counted_cases returns may end with this statement.
INSTANTIATE_TEST_SUITE_P(metrics, counted, testing::ValuesIn(counted_cases()), row_name);

} // namespace
