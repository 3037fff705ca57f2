#ifndef FUZZ_SCRIPTED_INPUT_H
#define FUZZ_SCRIPTED_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

// A program's standard input whose every read the fuzz input decides: a
// descriptor on which read() and poll() are answered from a script instead
// of the kernel, so short reads, EAGAIN, EINTR and EIO come exactly where
// the input puts them. Every other descriptor reads as usual.
//
// The script is a list of steps, each one byte, some followed by data:
//   0x00-0x7f  the next (byte & 0x3f) + 1 bytes of data arrive; reads take
//              them, as many as they ask for, before the next step
//   0x80-0x9f  nothing there yet: a read fails with EAGAIN, poll() without
//              a timeout finds nothing; a poll() that waits finds the next
//              step ready
//   0xa0-0xbf  a read is interrupted: EINTR
//   0xc0-0xdf  a read fails with EIO, and every read after it
//   0xe0-0xff  the input ends: every read returns 0
// and the input ends where the script does.
namespace scripted_input {

// Starts a script; returns the descriptor that reads it.
int start(const std::uint8_t *script, std::size_t size);
// Bytes of data reads have returned since start().
std::size_t bytes_read();

// What reads return, step by step, as a reader that never stops early
// would see it: the data, cut where the input stops delivering.
struct outcome {
	// Data, in order, up to the first EAGAIN, EIO or end.
	std::string data_before_stop;
	// What stopped it: 'a' EAGAIN, 'i' EIO, 'e' the end.
	char stop = 'e';
};
// Reads the script without running it.
outcome plan(const std::uint8_t *script, std::size_t size);

} // namespace scripted_input

#endif
