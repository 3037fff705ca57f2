#ifndef TESTS_FCGI_RESPONDER_PROCESS_H
#define TESTS_FCGI_RESPONDER_PROCESS_H

#include <string>
#include <sys/types.h>
#include <vector>

// The built fcgi-responder (or another program) run as a real process for a
// test, its standard error kept in a file. Whatever is still running when the object goes
// away is killed, workers included.
class responder_process {
      public:
	struct setup {
		std::vector<std::string> arguments;
		// Another program instead (a web server in front of a responder).
		std::string program = {};
		// "NAME=value" entries added to the test's own environment.
		std::vector<std::string> environment = {};
		// A socket to hand over as standard input, or -1 for /dev/null.
		int standard_input = -1;
		// A socket to hand over as fd 3 with LISTEN_FDS=1 and the child's
		// LISTEN_PID, as systemd's socket activation does; -1 for none.
		int systemd_socket = -1;
		// JOURNAL_STREAM naming its standard error, as systemd sets it for
		// a service whose standard error is the journal.
		bool stderr_is_journal = false;
		// An account to switch to before the program starts (the test must
		// be root), for a program that cannot drop privileges itself; "" for
		// the test's own.
		std::string user = {};
	};

	explicit responder_process(const setup &how);
	responder_process(const responder_process &) = delete;
	responder_process &operator=(const responder_process &) = delete;
	~responder_process();

	[[nodiscard]] pid_t pid() const
	{
		return pid_;
	}
	// Sends `signal` and waits up to `timeout_ms` for the exit: the exit
	// status, -signal when killed, or -1000 when it did not end in time (it
	// is then killed).
	int stop(int signal, int timeout_ms = 20000);
	// Waits for an exit that needs no signal (bad usage, say).
	int wait_for_exit(int timeout_ms = 10000);
	[[nodiscard]] bool running();
	// Its standard error and standard output so far.
	[[nodiscard]] std::string log() const;
	// Its standard error but for the responder's start-up and stop lines,
	// which it writes wherever standard error goes: the problems it logged.
	[[nodiscard]] std::string problems() const;
	[[nodiscard]] std::string output() const;
	// The worker processes it runs now.
	[[nodiscard]] std::vector<pid_t> workers() const;

	// The built responder, or the one named by FCGI_TEST_RESPONDER.
	static std::string program();

      private:
	pid_t pid_ = -1;
	int exit_status_ = -1;
	std::string log_path_;
	std::string output_path_;
};

// A field of /proc/PID/status ("Seccomp", "NoNewPrivs", "Uid"), or "".
std::string process_status_field(pid_t pid, const std::string &field);

// Sockets the tests talk over, all blocking. connect_* return -1 on failure.
int connect_unix(const std::string &path);
// `from`, when given, is the local address to connect from (127.0.0.3, say).
int connect_tcp(const std::string &address, int port, const std::string &from = {});
// A listening loopback TCP socket on a free port, and the port.
int listen_on_free_port(int &port);
// A free loopback port for a server about to start.
int free_port();
// Retries connecting until the responder listens (or 15 s pass); over TCP,
// from the local address `from` when given.
int connect_when_listening(const std::string &where, const std::string &from = {});

// A fresh folder under /tmp, removed with its content when the object goes.
class scratch_folder {
      public:
	scratch_folder();
	scratch_folder(const scratch_folder &) = delete;
	scratch_folder &operator=(const scratch_folder &) = delete;
	~scratch_folder();
	[[nodiscard]] const std::string &path() const
	{
		return path_;
	}

      private:
	std::string path_;
};

#endif
