#ifndef TESTS_LIVE_PROGRAM_H
#define TESTS_LIVE_PROGRAM_H

#include <string>
#include <vector>

#include <sys/syscall.h>
#include <sys/types.h>

// What a live program's standard input is.
enum class live_input {
	// A pipe the test holds open, as a server that streams the body does.
	pipe,
	// The same pipe in non-blocking mode: a read with nothing there fails
	// with EAGAIN.
	nonblocking_pipe,
	// A loopback TCP connection, whose peer can reset it mid-body, or keep
	// it open without sending anything, as the client's own connection is
	// when a server hands it over.
	tcp,
	// A connected Unix stream socket, as Apache's mod_cgid hands the
	// program for both the body and the reply.
	unix_socket,
};

// Where a live program's standard output and standard error go.
enum class live_output {
	// Standard output a SOCK_SEQPACKET socket, so the writes can be
	// counted; standard error a file of its own.
	counted_writes,
	// Both into one pipe, as a server that reads them together has them:
	// the output ends only once the program has closed both.
	one_pipe_with_error,
	// Standard output a pipe the test has already filled, as a server's
	// that reads nothing yet: the program's write of its reply waits there
	// until the test reads, so its state can be seen from outside once it
	// has all it reads. Standard error a file of its own. The filling is
	// not part of the reply.
	full_pipe,
};

// The reply as it left the program: under live_output::counted_writes every
// write to standard output is one message, so the writes can be counted.
struct live_reply {
	std::string bytes;
	// Counted under live_output::counted_writes only.
	int writes = 0;
	// The program ended its output (a shutdown or a close of fd 1, and of
	// fd 2 too when it shares the pipe).
	bool ended = false;
};

struct live_exit {
	bool exited = false;
	int exit_status = -1;
	// Under live_output::one_pipe_with_error it is part of the reply.
	std::string err;
};

// The system call a program waiting in glibc's poll() is blocked in: poll
// where the kernel has one (x86_64), ppoll where only that is left (arm64).
#if defined(SYS_poll)
inline constexpr long poll_call = SYS_poll;
#else
inline constexpr long poll_call = SYS_ppoll;
#endif

// A program started the way a server starts it, with exactly `environment`,
// but whose standard input stays open until the test says otherwise: the
// test sends the body in pieces, reads the reply as it leaves, and can see
// whether the program is still running and what input it left unread.
class live_program {
      public:
	// `first_input` is waiting on standard input before the program starts,
	// so a non-blocking read cannot run ahead of it. With `run_under` set,
	// that program is started instead, with `path` as its one argument.
	live_program(const std::string &path, const std::vector<std::string> &environment, live_input input,
	             const std::string &first_input = {}, live_output output = live_output::counted_writes,
	             const std::string &run_under = {});
	live_program(const live_program &) = delete;
	live_program &operator=(const live_program &) = delete;
	~live_program();

	void send(const std::string &bytes) const;
	// Sends without waiting: 0 when all of `bytes` went, or the errno of
	// the write that failed (EPIPE once the program has shut its reading).
	[[nodiscard]] int try_send(const std::string &bytes) const;
	void close_input();
	// Resets the TCP connection (tcp input only): the program's next read
	// fails with ECONNRESET.
	void reset_input();

	// Closes the test's end of standard output, as a server that has given
	// up on the request does: the program's next write fails.
	void close_output();
	// Reads standard output until the program ends it or `timeout_ms` passes.
	live_reply read_reply(int timeout_ms);
	[[nodiscard]] bool running() const;
	// Waits up to `timeout_ms` until the program is blocked in system call
	// `call` (read from /proc/PID/syscall); whether it got there.
	[[nodiscard]] bool wait_until_blocked_in(long call, int timeout_ms) const;
	// Waits up to `timeout_ms` for the program to exit.
	live_exit wait(int timeout_ms);
	// What is still in the input pipe or connection, unread by the program.
	[[nodiscard]] std::string unread_input() const;
	// The running program's process, for a look at /proc/PID.
	[[nodiscard]] pid_t pid() const;

      private:
	pid_t pid_ = -1;
	int pidfd_ = -1;
	int input_ = -1;        // the test's writing end
	int input_reader_ = -1; // a second reading end, for unread_input
	int output_ = -1;
	int err_ = -1; // the file standard error goes to, if any
	std::size_t filler_ = 0; // bytes the test put in a full_pipe output
};

#endif
