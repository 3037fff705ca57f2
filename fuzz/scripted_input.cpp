#include "scripted_input.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

enum class step_kind : std::uint8_t { data, wait, interrupt, fail, end };

step_kind kind_of(std::uint8_t step)
{
	if (step < 0x80) {
		return step_kind::data;
	}
	if (step < 0xa0) {
		return step_kind::wait;
	}
	if (step < 0xc0) {
		return step_kind::interrupt;
	}
	return step < 0xe0 ? step_kind::fail : step_kind::end;
}

// The script being run. The descriptor is one end of a socketpair held for
// the life of the process, so its number is never handed out to anything else.
struct script_state {
	int fd = -1;
	const std::uint8_t *at = nullptr;
	const std::uint8_t *end = nullptr;
	// Data bytes of the current data step not yet read.
	std::size_t data_left = 0;
	bool failed = false;
	bool ended = false;
	std::size_t read_total = 0;
};

script_state state;

// Moves to the next step when the current one is used up; false at the end.
bool next_step()
{
	if (state.data_left > 0) {
		return true;
	}
	return !state.failed && !state.ended && state.at != state.end;
}

ssize_t scripted_read(void *buffer, std::size_t count)
{
	if (state.failed) {
		errno = EIO;
		return -1;
	}
	while (state.data_left == 0) {
		if (state.ended || state.at == state.end) {
			state.ended = true;
			return 0;
		}
		const std::uint8_t step = *state.at++;
		switch (kind_of(step)) {
		case step_kind::data: {
			const auto available = static_cast<std::size_t>(state.end - state.at);
			const std::size_t wanted = (step & 0x3fU) + 1U;
			state.data_left = wanted < available ? wanted : available;
			if (state.data_left == 0) {
				state.ended = true;
				return 0;
			}
			break;
		}
		case step_kind::wait:
			errno = EAGAIN;
			return -1;
		case step_kind::interrupt:
			errno = EINTR;
			return -1;
		case step_kind::fail:
			state.failed = true;
			errno = EIO;
			return -1;
		case step_kind::end:
			state.ended = true;
			return 0;
		}
	}
	if (count == 0) {
		return 0;
	}
	const std::size_t given = count < state.data_left ? count : state.data_left;
	std::memcpy(buffer, state.at, given);
	state.at += given;
	state.data_left -= given;
	state.read_total += given;
	return static_cast<ssize_t>(given);
}

// Whether a read would return at once; a wait step is used up by a poll
// that waits, as data that arrives while it waits.
bool scripted_ready(int timeout_ms)
{
	if (!next_step() || state.data_left > 0) {
		return true;
	}
	if (kind_of(*state.at) != step_kind::wait) {
		return true;
	}
	if (timeout_ms == 0) {
		return false;
	}
	++state.at;
	return true;
}

} // namespace

namespace scripted_input {

int start(const std::uint8_t *script, std::size_t size)
{
	if (state.fd < 0) {
		int pair[2];
		if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
			std::abort();
		}
		state.fd = pair[0];
	}
	const int fd = state.fd;
	state = script_state{};
	state.fd = fd;
	// An empty script still needs a place to be, or reads would reach the socket.
	static const std::uint8_t nothing = 0;
	state.at = size > 0 ? script : &nothing;
	state.end = state.at + size;
	return fd;
}

std::size_t bytes_read()
{
	return state.read_total;
}

outcome plan(const std::uint8_t *script, std::size_t size)
{
	outcome result;
	const std::uint8_t *at = script;
	const std::uint8_t *const end = script + size;
	while (at < end) {
		const std::uint8_t step = *at++;
		switch (kind_of(step)) {
		case step_kind::data: {
			const auto available = static_cast<std::size_t>(end - at);
			const std::size_t wanted = (step & 0x3fU) + 1U;
			const std::size_t given = wanted < available ? wanted : available;
			result.data_before_stop.append(reinterpret_cast<const char *>(at), given);
			at += given;
			break;
		}
		case step_kind::interrupt:
			break;
		case step_kind::wait:
			result.stop = 'a';
			return result;
		case step_kind::fail:
			result.stop = 'i';
			return result;
		case step_kind::end:
			return result;
		}
	}
	return result;
}

} // namespace scripted_input

// The descriptor's reads and polls come from the script; the rest go to
// the kernel as they would without this. The functions take the C library's
// names through asm labels, for every caller in the program; the programs
// are built with _FORTIFY_SOURCE, so their reads and polls may arrive as
// the checking variants instead.
extern "C" ssize_t scripted_input_read(int fd, void *buffer, std::size_t count) __asm__("read");
extern "C" ssize_t scripted_input_read_chk(int fd, void *buffer, std::size_t count, std::size_t buffer_size) __asm__(
        "__read_chk");
extern "C" int scripted_input_poll(pollfd *fds, nfds_t count, int timeout_ms) __asm__("poll");
extern "C" int scripted_input_poll_chk(pollfd *fds, nfds_t count, int timeout_ms, std::size_t fds_size) __asm__(
        "__poll_chk");

extern "C" ssize_t scripted_input_read(int fd, void *buffer, std::size_t count)
{
	if (fd == state.fd && state.at != nullptr) {
		return scripted_read(buffer, count);
	}
	return ::syscall(SYS_read, fd, buffer, count);
}

extern "C" ssize_t scripted_input_read_chk(int fd, void *buffer, std::size_t count, std::size_t buffer_size)
{
	if (count > buffer_size) {
		std::abort();
	}
	return scripted_input_read(fd, buffer, count);
}

// glibc declares poll's array write-only, which it is not.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
extern "C" int scripted_input_poll(pollfd *fds, nfds_t count, int timeout_ms)
{
	if (count == 1 && fds[0].fd == state.fd && state.at != nullptr) {
		const bool ready = scripted_ready(timeout_ms);
		fds[0].revents = ready ? POLLIN : 0;
		return ready ? 1 : 0;
	}
	// ppoll, which every architecture has (arm64 has no poll): a negative
	// timeout waits without end, as poll's does; no signal mask.
	timespec timeout{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
	return static_cast<int>(
	        ::syscall(SYS_ppoll, fds, count, timeout_ms < 0 ? nullptr : &timeout, nullptr, 0));
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

extern "C" int scripted_input_poll_chk(pollfd *fds, nfds_t count, int timeout_ms, std::size_t fds_size)
{
	if (fds_size / sizeof *fds < count) {
		std::abort();
	}
	return scripted_input_poll(fds, count, timeout_ms);
}
