// querycalc's whole request handling. The input is QUERY_STRING's value;
// an empty input stands for an unset variable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_output.h"
#include "query_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string query(reinterpret_cast<const char *>(data), size);
	answer_query(size == 0 ? nullptr : query.c_str(), fuzz_output());
	return 0;
}
