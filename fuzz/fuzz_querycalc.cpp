// querycalc's whole request, as its main runs it: the answer, then the
// drain of the body. The first byte says which variables are set (bit 0:
// QUERY_STRING, bit 1: CONTENT_LENGTH, bit 2: HTTP_TRANSFER_ENCODING, as a
// chunked upload sets it); then come QUERY_STRING's value, a NUL,
// CONTENT_LENGTH's value, a NUL, and the bytes on standard input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_stdin.h"
#include "query_answer.h"
#include "standard_streams.h"

namespace {

// The text up to the next NUL, or to the end; `rest` moves past it.
std::string next_field(std::string_view &rest)
{
	const std::size_t end = rest.find('\0');
	std::string field(rest.substr(0, end));
	rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
	return field;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0) {
		return 0;
	}
	const unsigned set = data[0];
	std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
	const std::string query = next_field(rest);
	const std::string content_length = next_field(rest);

	response reply;
	answer_query((set & 1U) != 0 ? query.c_str() : nullptr, reply);
	drain_request_body(fuzz_stdin(rest.data(), rest.size()),
	                   (set & 2U) != 0 ? content_length.c_str() : nullptr,
	                   (set & 4U) != 0 ? "chunked" : nullptr, 0);
	return 0;
}
