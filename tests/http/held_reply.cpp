/*
 * Starts a program with its standard output already full, so its reply blocks until the test
 * drains the pipe. The constructor sets up the pipes, fills the output one and spawns the program;
 * wait_for_the_write then polls /proc, and release reads the pipe, drops the filler and collects
 * the exit. The process id ties these together: it stays positive until the program is reaped, and
 * the destructor kills whatever is still unreaped.
 */
#include "held_reply.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The smallest pipe the kernel makes: one page.
constexpr int smallest_pipe = 4096;
constexpr int look_every_ms = 10;

void require(bool ok, const char *what)
{
	if (!ok) {
		throw std::runtime_error(std::string(what) + " failed");
	}
}

void close_fd(int &fd)
{
	if (fd >= 0) {
		::close(fd);
		fd = -1;
	}
}

// Fills the pipe behind `write_end` until a write would wait; the bytes it took.
std::size_t fill(int write_end)
{
	const int flags = ::fcntl(write_end, F_GETFL);
	require(::fcntl(write_end, F_SETFL, flags | O_NONBLOCK) == 0, "fcntl");
	const std::string page(smallest_pipe, 'x');
	std::size_t filled = 0;
	ssize_t done = 0;
	// Ends when the pipe is full and write gives -1: a one-page pipe takes one page, and the
	// result is 4096.
	while ((done = ::write(write_end, page.data(), page.size())) > 0) {
		filled += static_cast<std::size_t>(done);
	}
	// The flag belongs to the open pipe end, which the program will share; left non-blocking, its
	// write would fail instead of waiting.
	require(::fcntl(write_end, F_SETFL, flags) == 0, "fcntl");
	return filled;
}

void write_all(int fd, const std::string &bytes)
{
	std::size_t sent = 0;
	while (sent < bytes.size()) {
		const ssize_t done = ::write(fd, bytes.data() + sent, bytes.size() - sent);
		if (done < 0 && errno == EINTR) {
			continue;
		}
		require(done > 0, "write to the program");
		sent += static_cast<std::size_t>(done);
	}
}

// The system call `pid` is blocked in, or -1 while it runs or once it is gone.
long blocking_call(pid_t pid)
{
	std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
	long number = -1;
	// For a running process the file holds a word instead of a number, so the extraction fails.
	if (!(file >> number)) {
		return -1;
	}
	return number;
}

} // namespace

held_reply_program::held_reply_program(const std::string &path, const std::vector<std::string> &environment,
                                       const std::string &input, bool input_ends, const std::string &wrapper)
{
	(void)std::signal(SIGPIPE, SIG_IGN);
	int input_fds[2];
	// Close-on-exec keeps the test's own ends out of the program, which could otherwise hold its
	// own input open; the dup2 copies below lose that flag.
	require(::pipe2(input_fds, O_CLOEXEC) == 0, "pipe2");
	input_ = input_fds[1];
	// The bodies replayed are far smaller than a pipe.
	write_all(input_, input);
	if (input_ends) {
		close_fd(input_);
	}
	int output_fds[2];
	require(::pipe2(output_fds, O_CLOEXEC) == 0, "pipe2");
	output_ = output_fds[0];
	require(::fcntl(output_fds[1], F_SETPIPE_SZ, smallest_pipe) >= 0, "F_SETPIPE_SZ");
	filled_ = fill(output_fds[1]);
	err_ = ::memfd_create("stderr", MFD_CLOEXEC);
	require(err_ >= 0, "memfd_create");

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, input_fds[0], STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, output_fds[1], STDOUT_FILENO);
	posix_spawn_file_actions_adddup2(&actions, err_, STDERR_FILENO);
	// The extra null entry ends the list; the others point into `environment`'s strings.
	std::vector<char *> envp(environment.size() + 1, nullptr);
	std::transform(environment.begin(), environment.end(), envp.begin(),
	               [](const std::string &entry) { return const_cast<char *>(entry.c_str()); });
	std::string program = path;
	std::string started = wrapper.empty() ? path : wrapper;
	std::vector<char *> argv{started.data()};
	if (!wrapper.empty()) {
		argv.push_back(program.data());
	}
	argv.push_back(nullptr);
	// The error comes back as the result, checked only after the program's pipe ends are closed
	// here. With the output's writing end still open, release would never see end of file.
	const int failed = ::posix_spawn(&pid_, started.c_str(), &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	::close(input_fds[0]);
	::close(output_fds[1]);
	require(failed == 0, "posix_spawn");
	pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
	require(pidfd_ >= 0, "pidfd_open");
}

held_reply_program::~held_reply_program()
{
	if (pid_ > 0) {
		::kill(pid_, SIGKILL);
		int status = 0;
		(void)::waitpid(pid_, &status, 0);
	}
	close_fd(pidfd_);
	close_fd(input_);
	close_fd(output_);
	close_fd(err_);
}

long held_reply_program::wait_for_the_write(int timeout_ms) const
{
	long current = blocking_call(pid_);
	// With a timeout of 25 it sleeps at 0, 10 and 20, so up to three times, and returns the last
	// call seen even if it isn't write.
	for (int waited_ms = 0; waited_ms < timeout_ms && current != SYS_write; waited_ms += look_every_ms) {
		std::this_thread::sleep_for(std::chrono::milliseconds(look_every_ms));
		current = blocking_call(pid_);
	}
	return current;
}

released_reply held_reply_program::release(int timeout_ms)
{
	released_reply reply;
	std::string out;
	pollfd output{output_, POLLIN, 0};
	char chunk[smallest_pipe];
	// The timeout starts afresh for each chunk.
	while (::poll(&output, 1, timeout_ms) > 0) {
		const ssize_t got = ::read(output_, chunk, sizeof chunk);
		if (got <= 0) {
			break;
		}
		out.append(chunk, static_cast<std::size_t>(got));
	}
	// If 4096 bytes were filled and 4126 read, the last 30 are the reply; min keeps substr from
	// throwing when less arrived.
	reply.out = out.substr(std::min(filled_, out.size()));
	close_fd(input_);
	pollfd exited{pidfd_, POLLIN, 0};
	// On a timeout pid_ stays set, so the destructor still kills and reaps the program.
	if (::poll(&exited, 1, timeout_ms) <= 0) {
		return reply;
	}
	int status = 0;
	require(::waitpid(pid_, &status, 0) == pid_, "waitpid");
	// Once reaped, the id may be reused, so the destructor must not signal it.
	pid_ = -1;
	reply.exited = true;
	reply.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	(void)::lseek(err_, 0, SEEK_SET);
	for (ssize_t got = 0; (got = ::read(err_, chunk, sizeof chunk)) > 0;) {
		reply.err.append(chunk, static_cast<std::size_t>(got));
	}
	return reply;
}
