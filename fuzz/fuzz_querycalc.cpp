// querycalc's whole request, as its main runs it: the answer, sent and
// ended, then the drain of the body. Checks the answer byte for byte (the
// header, then the query's evaluation, or "error" when it is unset), that
// standard output and error have ended before a body is drained, that no
// more of the body is read than CONTENT_LENGTH says, and none at all when
// no body is promised (neither CONTENT_LENGTH nor HTTP_TRANSFER_ENCODING).
//
// The first byte says which variables are set and how the program's
// surroundings behave: bit 0 QUERY_STRING set, bit 1 CONTENT_LENGTH set,
// bit 2 HTTP_TRANSFER_ENCODING set (a chunked upload), bit 3 standard input
// is a script (scripted_input.h) rather than plain bytes, bit 4 the server
// has gone before the answer, bits 5-7 the size of the server's reads (0:
// all at once). Then come QUERY_STRING's value, a NUL, CONTENT_LENGTH's
// value, a NUL, and standard input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi_harness.h"
#include "expression.h"
#include "query_answer.h"
#include "request_body.h"
#include "standard_streams.h"

namespace {

using cgi_harness::require;

// The text up to the next NUL, or to the end; `rest` moves past it.
std::string next_field(std::string_view &rest)
{
	const std::size_t end = rest.find('\0');
	std::string field(rest.substr(0, end));
	rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
	return field;
}

std::string expected_answer(const char *query)
{
	response body;
	if (query == nullptr) {
		append_text(body, "error");
	} else {
		evaluate_expression(query, "error", body);
	}
	return "content-type:text/html\n\n" + std::string(body.bytes, body.size);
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

	{
		cgi_harness::captured_output out(how);
		response reply;
		answer_query(query, reply);
		const bool body = body_promised(content_length, transfer_encoding);
		send_response(reply, body);
		std::string answer;
		if (body) {
			// The server must have the whole answer before the drain.
			require(cgi_harness::captured_output::error_closed());
			answer = out.answer();
		}
		drain_request_body(in, content_length, transfer_encoding, 0);
		if (!body) {
			cgi_harness::captured_output::exit_ends_output();
			answer = out.answer();
		}
		require(how.peer_gone || answer == expected_answer(query));
	}
	if (content_length == nullptr && transfer_encoding == nullptr) {
		require(cgi_harness::input_read(how, in) == 0);
	}
	if (content_length != nullptr) {
		const int length = parse_content_length(content_length);
		require(cgi_harness::input_read(how, in) <= static_cast<std::size_t>(std::max(length, 0)));
	}
	return 0;
}
