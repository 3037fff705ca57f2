// querycalc's whole request, as its main runs it: the drain of a promised
// body, then the answer, written and ended. Checks the answer byte for byte
// against what the same text gets through formcalc's path (a body line of
// up to 99 bytes, with its own error text), which is not querycalc's: the
// header, then "error" when the query is unset or empty, or its evaluation.
// A query formcalc's line cannot hold (longer, or with a line feed) must
// still be answered with "error" or one number in "%f" form. Also that no
// more of the body is read than CONTENT_LENGTH says, and none at all when no
// body is promised (CONTENT_LENGTH not positive, or unset with no
// HTTP_TRANSFER_ENCODING).
//
// The first byte says which variables are set and how the program's
// surroundings behave: bit 0 QUERY_STRING set, bit 1 CONTENT_LENGTH set,
// bit 2 HTTP_TRANSFER_ENCODING set (a chunked upload), bit 3 standard input
// is a script (scripted_input.h) rather than plain bytes, bit 4 the server
// has gone before the answer, bits 5-7 the size of the server's reads (0:
// all at once). Then come QUERY_STRING's value, a NUL, CONTENT_LENGTH's
// value, a NUL, and standard input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi_harness.h"
#include "fixed_form.h"
#include "form_answer.h"
#include "query_answer.h"
#include "request_body.h"

namespace {

using cgi_harness::require;

constexpr std::string_view header = "content-type:text/html\n\n";
constexpr std::string_view query_error = "error";
constexpr std::string_view form_expression_error = "error3";

// The text up to the next NUL, or to the end; `rest` moves past it.
std::string next_field(std::string_view &rest)
{
	const std::size_t end = rest.find('\0');
	std::string field(rest.substr(0, end));
	rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
	return field;
}

// Whether formcalc's line holds `query` whole, just as querycalc reads it.
bool fits_a_form_line(const std::string &query)
{
	return !query.empty() && query.size() < body_line::capacity && query.find('\n') == std::string::npos;
}

// The body formcalc answers for `query` posted as the whole body, with
// querycalc's error text in place of formcalc's.
std::string form_answer_for(const std::string &query)
{
	body_line line(query.size());
	(void)line.take(query.data(), query.size());
	const std::string length = std::to_string(query.size());
	response reply;
	answer_form(length.c_str(), line, reply);
	std::string_view body(reply.bytes, reply.size);
	require(body.starts_with(header));
	body.remove_prefix(header.size());
	return body == form_expression_error ? std::string(query_error) : std::string(body);
}

void check_answer(const char *query, const std::string &answer)
{
	require(answer.starts_with(header));
	const std::string body = answer.substr(header.size());
	if (query == nullptr || *query == '\0') {
		require(body == query_error);
	} else if (fits_a_form_line(query)) {
		require(body == form_answer_for(query));
	} else {
		require(body == query_error || is_fixed(body));
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	const unsigned set = data[0];
	const cgi_harness::setting how = cgi_harness::setting_from(data[0]);
	std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
	const std::string query_value = next_field(rest);
	const std::string length_value = next_field(rest);
	const char *query = (set & 1U) != 0 ? query_value.c_str() : nullptr;
	const char *content_length = (set & 2U) != 0 ? length_value.c_str() : nullptr;
	const char *transfer_encoding = (set & 4U) != 0 ? "chunked" : nullptr;
	const int in = cgi_harness::standard_input(how, rest.data(), rest.size());

	const std::string answer =
	        cgi_harness::finish_request(how, in, content_length, transfer_encoding, 0,
	                                    [query](response &reply) { answer_query(query, reply); });
	if (!how.peer_gone) {
		check_answer(query, answer);
	}
	cgi_harness::check_input_taken(how, in, content_length, transfer_encoding);
	return 0;
}
