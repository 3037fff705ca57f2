// formcalc's whole request handling, body discard included. The input is
// CONTENT_LENGTH's value, a NUL, then the bytes on standard input; an input
// with no NUL stands for an unset CONTENT_LENGTH, all of it standard input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "form_answer.h"
#include "fuzz_output.h"
#include "request_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const char *bytes = reinterpret_cast<const char *>(data);
	const void *separator = std::memchr(bytes, '\0', size);
	const std::size_t length_size =
	        separator != nullptr ? static_cast<std::size_t>(static_cast<const char *>(separator) - bytes)
	                             : 0;
	const std::string content_length(bytes, length_size);
	const char *length_value = separator != nullptr ? content_length.c_str() : nullptr;
	std::string input(separator != nullptr ? bytes + length_size + 1 : bytes,
	                  separator != nullptr ? size - length_size - 1 : size);

	// fmemopen wants a buffer of at least one byte; a read of it stops at
	// the size given, so an empty input still reads as empty.
	input.push_back('\0');
	std::FILE *in = fmemopen(input.data(), input.size() - 1, "r");
	if (in == nullptr) {
		return 0;
	}
	const long taken = answer_form(length_value, in, fuzz_output());
	discard_request_body(length_value, taken, in);
	std::fclose(in);
	return 0;
}
