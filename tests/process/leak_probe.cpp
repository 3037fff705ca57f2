// Linked into a test-only twin of querycalc in the sanitizer build, never
// installed: just before the reply leaves, the twin loses a block of the
// heap, as a fault in the handling of a request might, then replies as the
// program does. The program's own code is untouched: the linker points its
// call of write_response here (--wrap), and here to the real one.
#include <cstdlib>

#include "response.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void __real__Z14write_responseRK8response(const response &reply);

namespace {

// The only pointer to the block, overwritten at once: nothing is left that
// reaches it.
void *volatile last_block = nullptr;

[[gnu::noinline]] void lose_a_block()
{
	constexpr std::size_t block_size = 64;
	last_block = std::malloc(block_size);
	last_block = nullptr;
}

} // namespace

extern "C" void __wrap__Z14write_responseRK8response(const response &reply)
{
	lose_a_block();
	__real__Z14write_responseRK8response(reply);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
