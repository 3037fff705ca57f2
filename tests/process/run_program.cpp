/*
 * Runs one program as a child process and returns its exit status, captured output and the count
 * of input bytes it accepted. Standard input comes from a pipe fed by a separate thread, while
 * standard output and error go to in-memory files that are read back once the child has been
 * reaped. The main thread meanwhile waits for the exit with a time limit and kills a child that
 * exceeds it.
 */
#include "run_program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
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

// Closes an fd when it goes out of scope.
class fd_guard {
      public:
	explicit fd_guard(int fd) : fd_(fd)
	{
		if (fd_ < 0) {
			throw std::runtime_error("cannot open a descriptor for the child");
		}
	}
	fd_guard(const fd_guard &) = delete;
	fd_guard &operator=(const fd_guard &) = delete;
	~fd_guard()
	{
		close_now();
	}
	[[nodiscard]] int get() const
	{
		return fd_;
	}
	void close_now()
	{
		if (fd_ >= 0) {
			::close(fd_);
			fd_ = -1;
		}
	}

      private:
	int fd_;
};

// The child's writes moved the file offset it shares with this descriptor, so reading must first
// go back to the start.
std::string read_whole_file(int fd)
{
	std::string bytes;
	char chunk[65536];
	::lseek(fd, 0, SEEK_SET);
	for (;;) {
		const ssize_t got = ::read(fd, chunk, sizeof chunk);
		if (got <= 0) {
			return bytes;
		}
		bytes.append(chunk, static_cast<std::size_t>(got));
	}
}

// Writes what it can of `bytes`; stops when the reader closes its end.
std::size_t write_all(int fd, const std::string &bytes)
{
	std::size_t written = 0;
	while (written < bytes.size()) {
		const ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
		if (done < 0) {
			if (errno == EINTR) {
				continue;
			}
			break;
		}
		written += static_cast<std::size_t>(done);
	}
	return written;
}

std::vector<std::string> wrapper_words()
{
	std::vector<std::string> words;
	const char *wrapper = std::getenv("CGI_TEST_WRAPPER");
	std::istringstream split(wrapper != nullptr ? wrapper : "");
	for (std::string word; split >> word;) {
		words.push_back(word);
	}
	return words;
}

// Exit code 3 gives 3, while death by SIGKILL gives -9, so the two kinds of ending cannot be
// confused.
int decode_wait_status(int status)
{
	if (WIFEXITED(status)) {
		return WEXITSTATUS(status);
	}
	if (WIFSIGNALED(status)) {
		return -WTERMSIG(status);
	}
	return -1;
}

} // namespace

program_result run_program(const std::string &path, const std::vector<std::string> &environment,
                           const program_input &input, int timeout_ms, const std::string &run_under)
{
	// A child that exits before reading all its input must not kill the test.
	(void)std::signal(SIGPIPE, SIG_IGN);

	int pipe_fds[2];
	if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
		throw std::runtime_error("pipe2 failed");
	}
	fd_guard input_read(pipe_fds[0]);
	fd_guard input_write(pipe_fds[1]);
	fd_guard directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	// Unlike a pipe, a memory file does not fill up and block the child while nobody is reading
	// it.
	fd_guard out(::memfd_create("stdout", MFD_CLOEXEC));
	fd_guard err(::memfd_create("stderr", MFD_CLOEXEC));

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, input.unreadable ? directory.get() : input_read.get(), 0);
	posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
	posix_spawn_file_actions_adddup2(&actions, err.get(), 2);

	std::vector<std::string> words = wrapper_words();
	// A program under valgrind starts in a second or so, but in many
	// seconds on a machine busy with other tests: the bound is only that
	// the program does not hang.
	constexpr int wrapped_timeout_factor = 6;
	if (!words.empty()) {
		timeout_ms *= wrapped_timeout_factor;
	}
	if (!run_under.empty()) {
		words.push_back(run_under);
	}
	words.push_back(path);
	// The extra null entry ends the list as exec requires. The other entries point into `words`,
	// which must not change until the spawn is done.
	std::vector<char *> argv(words.size() + 1, nullptr);
	std::transform(words.begin(), words.end(), argv.begin(),
	               [](std::string &word) { return word.data(); });
	std::vector<char *> envp(environment.size() + 1, nullptr);
	std::transform(environment.begin(), environment.end(), envp.begin(),
	               [](const std::string &entry) { return const_cast<char *>(entry.c_str()); });

	pid_t pid = -1;
	const int spawn_error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	if (spawn_error != 0) {
		throw std::runtime_error("cannot start " + path);
	}
	// With the parent's copy closed, a write fails with EPIPE once no reader is left, which ends
	// the writer thread instead of blocking it on a full pipe.
	input_read.close_now();

	program_result result;
	// Input larger than the pipe's capacity blocks the writer until the child reads, so it needs
	// its own thread for the time limit below to run.
	std::thread writer([&] {
		if (!input.unreadable) {
			result.input_taken = write_all(input_write.get(), input.bytes);
		}
		// Closing the last writing end is what gives the child end of input.
		input_write.close_now();
	});

	// A pidfd polls readable when the process ends, which allows a wait with a timeout and leaves
	// the status for waitpid.
	fd_guard pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
	pollfd wait_for_exit{pidfd.get(), POLLIN, 0};
	if (::poll(&wait_for_exit, 1, timeout_ms) == 0) {
		result.timed_out = true;
		::kill(pid, SIGKILL);
	}
	int status = 0;
	::waitpid(pid, &status, 0);
	writer.join();

	result.exit_status = decode_wait_status(status);
	result.out = read_whole_file(out.get());
	result.err = read_whole_file(err.get());
	return result;
}
