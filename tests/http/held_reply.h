#ifndef TESTS_HTTP_HELD_REPLY_H
#define TESTS_HTTP_HELD_REPLY_H

#include <string>
#include <vector>

#include <sys/types.h>

// What a held program left once its reply was let out.
struct released_reply {
	// Everything it wrote to standard output after the bytes that held it.
	std::string out;
	bool exited = false;
	// The exit status, or -signal when killed.
	int exit_status = -1;
	std::string err;
};

// A CGI program started the way a server starts it, with exactly
// `environment`, `input` waiting on its standard input (then ended, or held
// open as a server holds the client's connection), and its reply held: its
// standard output is a pipe made as small as the kernel allows and already
// full, so its write of the reply waits until the test reads. While it
// waits there, the test sees how it is confined.
class held_reply_program {
      public:
	// `wrapper`, when given, is started instead, with the program's path
	// as its one argument, and must exec it (an outer seccomp filter's).
	held_reply_program(const std::string &path, const std::vector<std::string> &environment,
	                   const std::string &input, bool input_ends, const std::string &wrapper = {});
	held_reply_program(const held_reply_program &) = delete;
	held_reply_program &operator=(const held_reply_program &) = delete;
	~held_reply_program();

	[[nodiscard]] pid_t pid() const
	{
		return pid_;
	}
	// Waits up to `timeout_ms` for the program to block in its write of
	// the reply: the system call it is blocked in then (its number from
	// /proc/PID/syscall), or -1 when it runs or has exited.
	[[nodiscard]] long wait_for_the_write(int timeout_ms) const;
	// Reads standard output to its end, ends standard input, and waits for
	// the exit, each for up to `timeout_ms`; a program still running then
	// is killed.
	released_reply release(int timeout_ms);

      private:
	pid_t pid_ = -1;
	int pidfd_ = -1;
	int input_ = -1;  // the test's writing end, while held open
	int output_ = -1; // the test's reading end
	std::size_t filled_ = 0;
	int err_ = -1; // a memory file standard error goes to
};

#endif
