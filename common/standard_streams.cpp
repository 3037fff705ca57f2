#include "standard_streams.h"

#include <cstddef>
#include <cstdio>

namespace {

// Large enough for every response, so each leaves in a single write.
constexpr std::size_t output_buffer_size = 512;
// The request body's first line is read through this; the rest of the body
// is discarded in larger direct reads.
constexpr std::size_t input_buffer_size = 128;

// Static, not on main's stack: stdout is flushed by exit, after main returns.
char output_buffer[output_buffer_size];
char input_buffer[input_buffer_size];

} // namespace

void buffer_standard_streams()
{
	(void)std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
	(void)std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
}
