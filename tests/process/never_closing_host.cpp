// never_closing_host PROGRAM BOUND_MS ANSWER: a test-only host that runs
// PROGRAM the way uWSGI's CGI plugin runs it for a chunked POST to
// ?3+4: HTTP_TRANSFER_ENCODING set, no CONTENT_LENGTH, the body 3+4 and a
// line feed on a pipe whose writing end the host keeps open until the
// program has exited, as that plugin never ends it. Reads the reply to its
// end and prints how long that took from the start. Exits 0 when the reply
// ended within BOUND_MS and is the header followed by exactly ANSWER, the
// program exited with status 0 and wrote nothing on standard error; 1
// otherwise; 2 on a usage error.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long long monotonic_ms()
{
	timespec now{};
	(void)clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads `fd` to its end, or until `deadline_ms`; whether it ended.
bool read_to_end(int fd, long long deadline_ms, std::string &bytes)
{
	for (;;) {
		const long long wait_ms = deadline_ms - monotonic_ms();
		if (wait_ms <= 0) {
			return false;
		}
		pollfd output{fd, POLLIN, 0};
		const int ready = ::poll(&output, 1, static_cast<int>(wait_ms));
		if (ready < 0 && errno == EINTR) {
			continue;
		}
		if (ready <= 0) {
			return false;
		}
		char chunk[4096];
		const ssize_t got = ::read(fd, chunk, sizeof chunk);
		if (got <= 0) {
			return got == 0;
		}
		bytes.append(chunk, static_cast<std::size_t>(got));
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		(void)std::fputs("usage: never_closing_host PROGRAM BOUND_MS ANSWER\n", stderr);
		return 2;
	}
	char *end = nullptr;
	const long bound_ms = std::strtol(argv[2], &end, 10);
	if (*end != '\0' || bound_ms <= 0 || bound_ms > 600000) {
		(void)std::fputs("never_closing_host: BOUND_MS must be a number of milliseconds\n", stderr);
		return 2;
	}
	(void)std::signal(SIGPIPE, SIG_IGN);
	int input[2];
	int output[2];
	int error[2];
	if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
		std::perror("pipe2");
		return 1;
	}
	const std::string body = "3+4\n";
	if (::write(input[1], body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
		std::perror("write");
		return 1;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, input[0], 0);
	posix_spawn_file_actions_adddup2(&actions, output[1], 1);
	posix_spawn_file_actions_adddup2(&actions, error[1], 2);
	char method[] = "REQUEST_METHOD=POST";
	char encoding[] = "HTTP_TRANSFER_ENCODING=chunked";
	char gateway[] = "GATEWAY_INTERFACE=CGI/1.1";
	char query[] = "QUERY_STRING=3+4";
	char *environment[] = {method, encoding, gateway, query, nullptr};
	char *program_argv[] = {argv[1], nullptr};
	const long long start = monotonic_ms();
	pid_t pid = -1;
	const int failed = ::posix_spawn(&pid, argv[1], &actions, nullptr, program_argv, environment);
	posix_spawn_file_actions_destroy(&actions);
	::close(input[0]);
	::close(output[1]);
	::close(error[1]);
	if (failed != 0) {
		errno = failed;
		std::perror(argv[1]);
		return 1;
	}
	std::string reply;
	const bool ended = read_to_end(output[0], start + bound_ms, reply);
	const long long took_ms = monotonic_ms() - start;
	if (!ended) {
		(void)::kill(pid, SIGKILL);
	}
	int status = 0;
	(void)::waitpid(pid, &status, 0);
	// Only now, with the program gone, does the body's pipe close.
	::close(input[1]);
	std::string err;
	(void)read_to_end(error[0], monotonic_ms() + 1000, err);
	const std::string wanted = std::string("content-type:text/html\n\n") + argv[3];
	if (!ended) {
		std::printf("FAIL: no end of the reply within %ld ms (the host never ends the body)\n", bound_ms);
		return 1;
	}
	std::printf("reply ended after %lld ms\n", took_ms);
	int verdict = 0;
	if (reply != wanted) {
		std::printf("FAIL: the reply is \"%s\", not \"%s\"\n", reply.c_str(), wanted.c_str());
		verdict = 1;
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !err.empty()) {
		std::printf("FAIL: exit status %d, standard error \"%s\"\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
		            err.c_str());
		verdict = 1;
	}
	return verdict;
}
