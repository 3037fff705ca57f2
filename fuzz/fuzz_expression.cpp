// Expression evaluation over arbitrary bytes: the text is cut at its first
// NUL, as a C string from the environment or the body line would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "expression.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string text(reinterpret_cast<const char *>(data), size);
	response out;
	evaluate_expression(text.c_str(), "error", out);
	return 0;
}
