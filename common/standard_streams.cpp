#include "standard_streams.h"

#include "monotonic_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Well past what loopback needs for any body a server passes on (a 1 MiB
// chunked upload drains in milliseconds), and short enough that a client
// stalled mid-upload cannot keep the program alive: the program then
// replies to what it has.
constexpr int drain_deadline_ms = 5000;
// Apache's default LimitRequestBody: no stock server passes on more.
constexpr std::size_t drain_byte_limit = std::size_t{1} << 30;
// Most bodies are all there by the time the program starts: the servers
// that read the whole body before they start the program (lighttpd, nginx)
// have written it, or most of it. This much is read without waiting, into a
// buffer small enough to sit on stack pages the start has already touched:
// a body that short costs no clock read (the vDSO's data pages fault in on
// first use) and no bulk buffer.
constexpr std::size_t drain_first_look_size = 256;
constexpr std::size_t drain_chunk_size = 16384;
// A body with no length (a chunked upload) has ended once its input stays
// silent this long. Some hosts never end the body's pipe (uWSGI's CGI
// plugin), and would otherwise cost their client the whole deadline. A
// pause that long mid-upload costs nothing either: the drain stops reading
// in a way that leaves the server's later writes failing rather than unread
// (stop_reading), and the servers that stream a chunked body (Apache's
// mod_cgi and mod_cgid) then drop the rest and read the reply. Long enough
// for a server relaying a client on loopback or a LAN to pass on the next
// piece of a body that is still flowing.
constexpr int unannounced_body_silence_ms = 250;

// Reads into `buffer` what `fd` has now, without waiting: the count read, or
// 0 when nothing is there yet, or -1 when the input has ended or failed.
ssize_t read_at_once(int fd, char *buffer, std::size_t size)
{
	pollfd input{fd, POLLIN, 0};
	if (::poll(&input, 1, 0) != 1) {
		return 0;
	}
	const ssize_t got = ::read(fd, buffer, size);
	if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
		return 0;
	}
	return got > 0 ? got : -1;
}

// The drain gives up before the end of its input. On a socket (Apache's
// mod_cgid hands the program one) nothing the server sends may still be
// unread when the program exits: closing a Unix socket with bytes unread
// resets it, and the server's read of the reply then fails. Once reading is
// shut down the server's later writes fail instead (its cue to drop the rest
// and read the reply), and what is queued already is read and dropped, at
// most `remaining` bytes of it. On a pipe the shutdown fails and nothing
// more is read: a pipe closed with bytes in it resets nothing.
void stop_reading(int fd, char *chunk, std::size_t remaining)
{
	if (::shutdown(fd, SHUT_RD) != 0) {
		return;
	}
	while (remaining > 0) {
		const ssize_t got = ::recv(fd, chunk, std::min(remaining, drain_chunk_size), MSG_DONTWAIT);
		if (got < 0 && errno == EINTR) {
			continue;
		}
		if (got <= 0) {
			return;
		}
		remaining -= static_cast<std::size_t>(got);
	}
}

// The rest of a body that is larger than the first look, or still coming:
// read in bulk until `remaining` bytes are gone, the input ends, the
// deadline passes or, for a body with no length (`length_known` false),
// the input stays silent for unannounced_body_silence_ms. Its own frame, so
// the bulk buffer's stack pages are touched only by such a body.
[[gnu::noinline]] void drain_in_bulk(int fd, std::size_t remaining, bool length_known)
{
	char chunk[drain_chunk_size];
	const long long deadline = monotonic_ms() + drain_deadline_ms;
	while (remaining > 0) {
		long long wait_ms = deadline - monotonic_ms();
		if (wait_ms <= 0) {
			stop_reading(fd, chunk, remaining);
			return;
		}
		if (!length_known) {
			wait_ms = std::min<long long>(wait_ms, unannounced_body_silence_ms);
		}
		pollfd input{fd, POLLIN, 0};
		const int ready = ::poll(&input, 1, static_cast<int>(wait_ms));
		if (ready < 0 && errno == EINTR) {
			continue;
		}
		if (ready == 0) {
			stop_reading(fd, chunk, remaining);
			return;
		}
		if (ready < 0) {
			return;
		}
		const ssize_t got = ::read(fd, chunk, std::min(remaining, drain_chunk_size));
		if (got > 0) {
			remaining -= static_cast<std::size_t>(got);
		} else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
			return;
		}
	}
}

} // namespace

std::size_t read_body_line(int fd, body_line &line)
{
	char chunk[body_line::capacity];
	std::size_t taken = 0;
	while (!line.complete()) {
		const ssize_t got = ::read(fd, chunk, line.room());
		if (got > 0) {
			taken += static_cast<std::size_t>(got);
			(void)line.take(chunk, static_cast<std::size_t>(got));
		} else if (got == 0) {
			break;
		} else if (errno != EINTR) {
			if (errno != EAGAIN) {
				line.mark_failed();
			}
			break;
		}
	}
	return taken;
}

void write_response(const response &reply)
{
	std::size_t written = 0;
	while (written < reply.size) {
		const ssize_t done = ::write(STDOUT_FILENO, reply.bytes + written, reply.size - written);
		if (done < 0 && errno == EINTR) {
			continue;
		}
		if (done <= 0) {
			return;
		}
		written += static_cast<std::size_t>(done);
	}
}

bool body_promised(const char *content_length, const char *transfer_encoding)
{
	if (content_length != nullptr) {
		return parse_content_length(content_length) > 0;
	}
	return transfer_encoding != nullptr;
}

void drain_request_body(int fd, const char *content_length, const char *transfer_encoding,
                        std::size_t already_read)
{
	if (!body_promised(content_length, transfer_encoding)) {
		return;
	}
	std::size_t remaining = SIZE_MAX;
	if (content_length != nullptr) {
		const int length = parse_content_length(content_length);
		if (length <= 0 || static_cast<std::size_t>(length) <= already_read) {
			return;
		}
		remaining = static_cast<std::size_t>(length) - already_read;
	}
	remaining = std::min(remaining, drain_byte_limit);
	// The first look never waits and reads at most its buffer's size, so
	// the deadline that starts after it still falls 5 seconds after the
	// drain began, give or take a few reads.
	char first_look[drain_first_look_size];
	std::size_t looked = 0;
	while (remaining > 0 && looked < sizeof first_look) {
		const ssize_t got = read_at_once(fd, first_look + looked,
		                                 std::min(remaining, sizeof first_look - looked));
		if (got < 0) {
			return;
		}
		if (got == 0) {
			break;
		}
		looked += static_cast<std::size_t>(got);
		remaining -= static_cast<std::size_t>(got);
	}
	if (remaining > 0) {
		drain_in_bulk(fd, remaining, content_length != nullptr);
	}
}

void drain_promised_body(std::size_t already_read)
{
	drain_request_body(STDIN_FILENO, std::getenv("CONTENT_LENGTH"), std::getenv("HTTP_TRANSFER_ENCODING"),
	                   already_read);
}
