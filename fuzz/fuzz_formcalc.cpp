// formcalc's whole request, as its main runs it: the first line read from
// standard input, the answer, then the drain of the rest. The input is
// CONTENT_LENGTH's value, a NUL, then the bytes on standard input; an input
// with no NUL stands for a chunked upload (CONTENT_LENGTH unset,
// HTTP_TRANSFER_ENCODING set), all of it standard input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "form_answer.h"
#include "fuzz_stdin.h"
#include "standard_streams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const char *bytes = reinterpret_cast<const char *>(data);
	const void *separator = std::memchr(bytes, '\0', size);
	const std::size_t length_size =
	        separator != nullptr ? static_cast<std::size_t>(static_cast<const char *>(separator) - bytes)
	                             : 0;
	const std::string content_length(bytes, length_size);
	const char *length_value = separator != nullptr ? content_length.c_str() : nullptr;
	const std::size_t input_start = separator != nullptr ? length_size + 1 : 0;
	const int in = fuzz_stdin(bytes + input_start, size - input_start);

	body_line line(form_line_limit(length_value));
	const std::size_t taken = read_body_line(in, line);
	response reply;
	answer_form(length_value, line, reply);
	drain_request_body(in, length_value, separator != nullptr ? nullptr : "chunked", taken);
	return 0;
}
