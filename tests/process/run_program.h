#ifndef TESTS_RUN_PROGRAM_H
#define TESTS_RUN_PROGRAM_H

#include <string>
#include <vector>

// What a program is given on standard input.
struct program_input {
	std::string bytes;
	// When set, standard input is an fd whose every read fails (a directory).
	bool unreadable = false;
};

struct program_result {
	// The wait status decoded: the exit code, or -signal when killed.
	int exit_status = -1;
	bool timed_out = false;
	std::string out;
	std::string err;
	// How many of the input bytes the program's standard input accepted
	// before it was closed.
	std::size_t input_taken = 0;
};

// Runs the program at `path` as a child process, the way a web server starts
// a CGI program: exactly `environment` ("NAME=value" entries, nothing
// inherited), no arguments beyond its name, the input on a pipe, and stdout
// and stderr captured whole. A child still running after `timeout_ms` is killed.
// When CGI_TEST_WRAPPER is set (say "valgrind -q --error-exitcode=99"), its
// words run first, with the program's path as their last argument; so does
// `run_under` when set, after them.
program_result run_program(const std::string &path, const std::vector<std::string> &environment,
                           const program_input &input, int timeout_ms = 10000,
                           const std::string &run_under = {});

#endif
