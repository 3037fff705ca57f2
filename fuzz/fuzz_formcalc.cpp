// formcalc's whole request, as its main runs it: the first line read from
// standard input, the drain of the rest, then the answer, written and ended.
// Checks the answer byte for byte: the header, then "error1" for an unset
// CONTENT_LENGTH, nothing for one that is not positive, "error2" for a line
// that cannot be read (no byte before the input stops, or a failed read),
// otherwise the evaluation of the line, cut as fgets cuts it, or "error3".
// Also that no more is read than CONTENT_LENGTH says, and none at all when
// no body is promised (CONTENT_LENGTH not positive, or unset with no
// HTTP_TRANSFER_ENCODING).
//
// The first byte: bit 0 CONTENT_LENGTH set, bit 2 HTTP_TRANSFER_ENCODING
// set (a chunked upload), bit 3 standard input is a script
// (scripted_input.h) rather than plain bytes, bit 4 the server has gone
// before the answer, bits 5-7 the size of the server's reads (0: all at
// once). Then, when set, CONTENT_LENGTH's value and a NUL; the rest is
// standard input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi_harness.h"
#include "expression.h"
#include "form_answer.h"
#include "request_body.h"

namespace {

using cgi_harness::require;

// The answer from what the input delivers before it stops.
std::string expected_answer(const char *content_length, const scripted_input::outcome &input)
{
	std::string answer = "content-type:text/html\n\n";
	if (content_length == nullptr) {
		return answer + "error1";
	}
	const int length = parse_content_length(content_length);
	if (length <= 0) {
		return answer;
	}
	// fgets into a 100-byte buffer: at most 99 bytes, through the first line feed.
	const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(length), body_line::capacity - 1);
	std::string line = input.data_before_stop.substr(0, limit);
	const std::size_t line_feed = line.find('\n');
	const bool complete = line_feed != std::string::npos || line.size() == limit;
	if (line_feed != std::string::npos) {
		line.resize(line_feed + 1);
	}
	if (line.empty() || (!complete && input.stop == 'i')) {
		return answer + "error2";
	}
	response body;
	evaluate_expression(line.c_str(), "error3", body);
	return answer + std::string(body.bytes, body.size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	const cgi_harness::setting how = cgi_harness::setting_from(data[0]);
	const char *bytes = reinterpret_cast<const char *>(data) + 1;
	std::size_t left = size - 1;
	std::string length_value;
	const char *content_length = nullptr;
	const char *transfer_encoding = (data[0] & 4U) != 0 ? "chunked" : nullptr;
	if ((data[0] & 1U) != 0) {
		const void *separator = std::memchr(bytes, '\0', left);
		const std::size_t length_size =
		        separator != nullptr ? static_cast<std::size_t>(static_cast<const char *>(separator) - bytes)
		                             : left;
		length_value.assign(bytes, length_size);
		content_length = length_value.c_str();
		const std::size_t skipped = std::min(left, length_size + 1);
		bytes += skipped;
		left -= skipped;
	}
	scripted_input::outcome delivered;
	if (how.scripted) {
		delivered = scripted_input::plan(reinterpret_cast<const std::uint8_t *>(bytes), left);
	} else {
		delivered.data_before_stop.assign(bytes, left);
	}
	const int in = cgi_harness::standard_input(how, bytes, left);

	body_line line(form_line_limit(content_length));
	const std::size_t taken = read_body_line(in, line);
	const std::string answer = cgi_harness::finish_request(
	        how, in, content_length, transfer_encoding, taken,
	        [content_length, &line](response &reply) { answer_form(content_length, line, reply); });
	require(how.peer_gone || answer == expected_answer(content_length, delivered));
	cgi_harness::check_input_taken(how, in, content_length, transfer_encoding);
	return 0;
}
