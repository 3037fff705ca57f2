#ifndef FUZZ_CGI_HARNESS_H
#define FUZZ_CGI_HARNESS_H

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_stdin.h"
#include "request_body.h"
#include "response.h"
#include "scripted_input.h"
#include "standard_streams.h"

// What a CGI program's main does, run inside a fuzz target: its standard
// input a descriptor the input scripts, its standard output a socket whose
// peer reads the answer in pieces or has gone away before it is written.
// (The program confines itself between the drain and the answer; nothing
// here depends on it.)
namespace cgi_harness {

inline void require(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

// How the program's surroundings behave, from bits 3-7 of a byte of the input.
struct setting {
	// Standard input reads as the script in scripted_input.h says, rather
	// than as plain bytes that all arrive at once.
	bool scripted;
	// The server has closed its end before the answer is written.
	bool peer_gone;
	// The size of the peer's reads: 1 to 7 bytes, or 0 for all there is.
	std::size_t piece;
};

inline setting setting_from(std::uint8_t flags)
{
	return {(flags & 0x08U) != 0, (flags & 0x10U) != 0, static_cast<std::size_t>(flags >> 5U)};
}

// Standard input for the program: `bytes` as plain data or as a script.
inline int standard_input(const setting &how, const char *bytes, std::size_t size)
{
	return how.scripted ? scripted_input::start(reinterpret_cast<const std::uint8_t *>(bytes), size)
	                    : fuzz_stdin(bytes, size);
}

// Bytes of plain data or script data the program has read.
inline std::size_t input_read(const setting &how, int fd)
{
	return how.scripted ? scripted_input::bytes_read()
	                    : static_cast<std::size_t>(::lseek(fd, 0, SEEK_CUR));
}

// Standard output, while it lives, goes to a socket the peer reads; the
// program's exit ends it. Both standard output and error come back after.
// (Standard error stays the fuzzer's, for its reports.)
class captured_output {
      public:
	explicit captured_output(const setting &how)
	    : how_(how), saved_out_(::dup(STDOUT_FILENO)), saved_err_(::dup(STDERR_FILENO))
	{
		// As confine_to_reply sets it for the programs: a server gone
		// costs the answer, not the process.
		(void)std::signal(SIGPIPE, SIG_IGN);
		int pair[2];
		require(saved_out_ >= 0 && saved_err_ >= 0 &&
		        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
		peer_ = pair[0];
		require(::dup2(pair[1], STDOUT_FILENO) == STDOUT_FILENO);
		::close(pair[1]);
		if (how.peer_gone) {
			::close(peer_);
			peer_ = -1;
		}
	}
	captured_output(const captured_output &) = delete;
	captured_output &operator=(const captured_output &) = delete;
	~captured_output()
	{
		(void)::dup2(saved_out_, STDOUT_FILENO);
		(void)::dup2(saved_err_, STDERR_FILENO);
		::close(saved_out_);
		::close(saved_err_);
		if (peer_ >= 0) {
			::close(peer_);
		}
	}

	// What the program's exit does to its output: both descriptors end.
	static void exit_ends_output()
	{
		::close(STDOUT_FILENO);
		::close(STDERR_FILENO);
	}

	// Everything the program wrote, read in the peer's pieces; the output
	// must have ended (the server sees the answer complete). The end may
	// reach the peer a moment after the close that makes it: on Linux 7.3,
	// a read just after the close found neither data nor the end once in
	// some millions of runs, though no process held the socket by then. So
	// a read that finds nothing waits for the end, up to a bound no answer
	// nears.
	[[nodiscard]] std::string answer() const
	{
		constexpr int end_wait_ms = 2000;
		std::string bytes;
		if (peer_ < 0) {
			return bytes;
		}
		char chunk[512];
		for (;;) {
			const std::size_t want = how_.piece == 0 ? sizeof chunk : how_.piece;
			const ssize_t got = ::recv(peer_, chunk, want, MSG_DONTWAIT);
			if (got < 0 && errno == EAGAIN) {
				// Nothing more and no end within the bound: the program
				// left its output open.
				pollfd end{peer_, POLLIN, 0};
				require(::poll(&end, 1, end_wait_ms) == 1);
				continue;
			}
			if (got < 0 && errno == EINTR) {
				continue;
			}
			require(got >= 0);
			if (got == 0) {
				return bytes;
			}
			bytes.append(chunk, static_cast<std::size_t>(got));
		}
	}

      private:
	setting how_;
	int saved_out_;
	int saved_err_;
	int peer_ = -1;
};

// The steps every program's main takes once it has read what it reads
// (formcalc its line, `taken` bytes of it): the drain of the rest of a
// promised body, the answer `answer_request` builds (in the program,
// confined by then), its write, and the exit that ends the output. Returns
// the answer as the server read it, empty when it had gone.
template <typename answer_builder>
std::string finish_request(const setting &how, int in, const char *content_length,
                           const char *transfer_encoding, std::size_t taken, answer_builder answer_request)
{
	captured_output out(how);
	drain_request_body(in, content_length, transfer_encoding, taken);
	response reply;
	answer_request(reply);
	write_response(reply);
	captured_output::exit_ends_output();
	return out.answer();
}

// What the program may have taken of its input: nothing when no body is
// promised (CONTENT_LENGTH unset, empty, zero, negative or unreadable, and no
// chunked upload), never more than a positive CONTENT_LENGTH.
inline void check_input_taken(const setting &how, int in, const char *content_length,
                              const char *transfer_encoding)
{
	const std::size_t read = input_read(how, in);
	if (!body_promised(content_length, transfer_encoding)) {
		require(read == 0);
	}
	if (content_length != nullptr) {
		const int length = parse_content_length(content_length);
		require(read <= static_cast<std::size_t>(std::max(length, 0)));
	}
}

} // namespace cgi_harness

#endif
