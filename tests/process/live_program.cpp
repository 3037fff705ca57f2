/*
 * Runs a program as a child process while the test holds the far ends of its standard streams. The
 * constructor builds the input and output channels, queues the first input, then spawns the
 * program and opens a pidfd on it. Later calls work on those descriptors, with poll supplying the
 * timeouts. A second reading descriptor keeps the input alive after the program exits, so the test
 * can wait for the exit first and then collect what was left unread.
 */
#include "live_program.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The condition is an ordinary argument, so a system call written inside it runs in every build,
// unlike one inside assert().
void require(bool ok, const char *what)
{
	if (!ok) {
		throw std::runtime_error(std::string(what) + " failed");
	}
}

// Setting the descriptor to -1 makes a second close a no-op, so the destructor cannot close a
// number that was reused after close_input() or close_output().
void close_fd(int &fd)
{
	if (fd >= 0) {
		::close(fd);
		fd = -1;
	}
}

// A connected loopback TCP pair: the program's end and the test's end.
void tcp_pair(int &program_end, int &test_end)
{
	const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	require(listener >= 0, "socket");
	// The port stays 0, so the kernel picks a free one at bind, and getsockname then writes it
	// back into the address that connect uses.
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	require(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
	                ::listen(listener, 1) == 0 &&
	                ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0,
	        "listen on loopback");
	test_end = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// One thread can do both ends: the kernel completes the connection into the listener's backlog
	// before accept4 is called.
	require(test_end >= 0 &&
	                ::connect(test_end, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0,
	        "connect");
	program_end = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	::close(listener);
	require(program_end >= 0, "accept");
}

// Fills a pipe through its write end until a blocking write would wait;
// how many bytes that took.
std::size_t fill(int write_end)
{
	const int flags = ::fcntl(write_end, F_GETFL);
	require(::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
	// Linux takes a pipe write of up to 4096 bytes whole or not at all, so the loop ends with
	// EAGAIN: a 65536-byte pipe takes 16 pages.
	const std::string page(4096, 'x');
	std::size_t filled = 0;
	ssize_t done = 0;
	while ((done = ::write(write_end, page.data(), page.size())) > 0) {
		filled += static_cast<std::size_t>(done);
	}
	// The flag is shared by every duplicate of this write end, so left non-blocking it would make
	// the program's own write fail with EAGAIN instead of waiting.
	require(::fcntl(write_end, F_SETFL, flags) == 0, "fcntl");
	return filled;
}

// Stops at the end of the data or at any error, EAGAIN included; on a blocking pipe it would wait
// for the writers to close.
std::string read_all_available(int fd)
{
	std::string bytes;
	char chunk[4096];
	for (;;) {
		const ssize_t got = ::read(fd, chunk, sizeof chunk);
		if (got <= 0) {
			return bytes;
		}
		bytes.append(chunk, static_cast<std::size_t>(got));
	}
}

} // namespace

live_program::live_program(const std::string &path, const std::vector<std::string> &environment,
                           live_input input, const std::string &first_input, live_output output,
                           const std::string &run_under)
{
	(void)std::signal(SIGPIPE, SIG_IGN);
	int program_input = -1;
	if (input == live_input::tcp) {
		tcp_pair(program_input, input_);
		input_reader_ = ::fcntl(program_input, F_DUPFD_CLOEXEC, 0);
	} else if (input == live_input::unix_socket) {
		int fds[2];
		require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
		program_input = fds[0];
		input_ = fds[1];
		input_reader_ = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
	} else {
		int fds[2];
		require(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
		program_input = fds[0];
		input_ = fds[1];
		input_reader_ = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 0);
		if (input == live_input::nonblocking_pipe) {
			// The flag belongs to the open pipe, so the program's fd 0
			// shares it.
			require(::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0, "fcntl");
		}
	}
	// Nothing reads yet, so the first input has to fit in the channel's buffer; a longer one would
	// block here for good.
	send(first_input);
	int output_fds[2];
	if (output == live_output::counted_writes) {
		require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, output_fds) == 0,
		        "socketpair");
		err_ = ::memfd_create("stderr", MFD_CLOEXEC);
		require(err_ >= 0, "memfd_create");
	} else {
		require(::pipe2(output_fds, O_CLOEXEC) == 0, "pipe2");
	}
	if (output == live_output::full_pipe) {
		filler_ = fill(output_fds[1]);
		err_ = ::memfd_create("stderr", MFD_CLOEXEC);
		require(err_ >= 0, "memfd_create");
	}
	output_ = output_fds[0];

	// dup2 clears close-on-exec on descriptors 0, 1 and 2 alone. The test's own ends are not
	// inherited, so closing its writing end really does end the program's input.
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, program_input, 0);
	posix_spawn_file_actions_adddup2(&actions, output_fds[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err_ >= 0 ? err_ : output_fds[1], 2);
	// The extra null entry terminates the list. The pointers borrow from the caller's strings,
	// which outlive the spawn.
	std::vector<char *> envp(environment.size() + 1, nullptr);
	std::transform(environment.begin(), environment.end(), envp.begin(),
	               [](const std::string &entry) { return const_cast<char *>(entry.c_str()); });
	std::string program = path;
	std::string wrapper = run_under;
	char *argv[] = {program.data(), nullptr, nullptr};
	if (!run_under.empty()) {
		argv[0] = wrapper.data();
		argv[1] = program.data();
	}
	// posix_spawn returns the error number itself and does not search PATH.
	const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
	posix_spawn_file_actions_destroy(&actions);
	::close(program_input);
	::close(output_fds[1]);
	require(failed == 0, "posix_spawn");
	// A pidfd polls as readable once the process has ended, which gives running() and wait() their
	// answer without reaping it.
	pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
	require(pidfd_ >= 0, "pidfd_open");
}

live_program::~live_program()
{
	if (running()) {
		::kill(pid_, SIGKILL);
	}
	// After a successful wait() the pid is -1, which waitpid would take to mean any child.
	if (pid_ > 0) {
		int status = 0;
		(void)::waitpid(pid_, &status, 0);
	}
	close_fd(pidfd_);
	close_fd(input_);
	close_fd(input_reader_);
	close_fd(output_);
	close_fd(err_);
}

void live_program::send(const std::string &bytes) const
{
	std::size_t sent = 0;
	while (sent < bytes.size()) {
		const ssize_t done = ::write(input_, bytes.data() + sent, bytes.size() - sent);
		if (done < 0 && errno == EINTR) {
			continue;
		}
		require(done > 0, "write to the program");
		sent += static_cast<std::size_t>(done);
	}
}

// Works on the socket inputs only, since a pipe fails with ENOTSOCK. A full buffer gives EAGAIN,
// possibly after part of the bytes went.
int live_program::try_send(const std::string &bytes) const
{
	std::size_t sent = 0;
	while (sent < bytes.size()) {
		const ssize_t done = ::send(input_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT);
		if (done < 0 && errno == EINTR) {
			continue;
		}
		if (done < 0) {
			return errno;
		}
		sent += static_cast<std::size_t>(done);
	}
	return 0;
}

void live_program::close_input()
{
	close_fd(input_);
}

void live_program::reset_input()
{
	// Linger on with zero seconds makes the close send a reset instead of an orderly end.
	const linger abortive{1, 0};
	require(::setsockopt(input_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) == 0, "SO_LINGER");
	close_fd(input_);
}

void live_program::close_output()
{
	close_fd(output_);
}

live_reply live_program::read_reply(int timeout_ms)
{
	live_reply reply;
	// The timeout applies afresh to each wait for data; 0 takes only what is already there.
	pollfd output{output_, POLLIN, 0};
	while (!reply.ended && ::poll(&output, 1, timeout_ms) > 0) {
		char message[65536];
		// One message per read on the socket; whatever the pipe holds on it.
		const ssize_t got = ::read(output_, message, sizeof message);
		if (got <= 0) {
			reply.ended = true;
		} else {
			reply.bytes.append(message, static_cast<std::size_t>(got));
			++reply.writes;
		}
	}
	// What the test filled the pipe with comes out first.
	const std::size_t filler = std::min(filler_, reply.bytes.size());
	// The filling may span calls: with 65536 bytes of it and 40960 read so far, this reply is
	// empty and 24576 remain to be dropped next time.
	reply.bytes.erase(0, filler);
	filler_ -= filler;
	return reply;
}

bool live_program::running() const
{
	pollfd exited{pidfd_, POLLIN, 0};
	return pidfd_ >= 0 && ::poll(&exited, 1, 0) == 0;
}

bool live_program::wait_until_blocked_in(long call, int timeout_ms) const
{
	constexpr int step_ms = 10;
	// The first look comes before any sleep; a timeout of 25 looks three times, at 0, 10 and 20
	// ms.
	for (int waited_ms = 0; waited_ms < timeout_ms; waited_ms += step_ms) {
		// The call's number, or "running" (no number) while it runs.
		std::ifstream file("/proc/" + std::to_string(pid_) + "/syscall");
		long number = -1;
		// The extraction is tested first because failing on "running" stores 0, which is itself a
		// call number (read on x86_64).
		if (file >> number && number == call) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
	}
	return false;
}

live_exit live_program::wait(int timeout_ms)
{
	live_exit result;
	pollfd exited{pidfd_, POLLIN, 0};
	// On a timeout the result keeps exited false, and the program stays unreaped for a later call.
	if (::poll(&exited, 1, timeout_ms) <= 0) {
		return result;
	}
	int status = 0;
	require(::waitpid(pid_, &status, 0) == pid_, "waitpid");
	pid_ = -1;
	result.exited = true;
	// An exit with 3 gives 3; death by SIGKILL gives -9.
	result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	// The program wrote through a duplicate that shares this file offset, so reading has to start
	// with a rewind.
	if (err_ >= 0) {
		(void)::lseek(err_, 0, SEEK_SET);
		result.err = read_all_available(err_);
	}
	return result;
}

// Consumes what it returns. On a pipe it also leaves the program's descriptor 0 non-blocking, so
// call it once the program has exited.
std::string live_program::unread_input() const
{
	require(input_reader_ >= 0, "unread input");
	// A connection is read without waiting by each call, leaving the
	// program's end as it was; a pipe only through its non-blocking flag.
	std::string bytes;
	char chunk[4096];
	ssize_t got = 0;
	while ((got = ::recv(input_reader_, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
		bytes.append(chunk, static_cast<std::size_t>(got));
	}
	if (got < 0 && errno == ENOTSOCK) {
		require(::fcntl(input_reader_, F_SETFL, O_NONBLOCK) == 0, "unread input");
		bytes = read_all_available(input_reader_);
	}
	return bytes;
}

// This is -1 once wait() has reaped the program.
pid_t live_program::pid() const
{
	return pid_;
}
