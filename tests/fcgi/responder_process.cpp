/*
 * Starts a server program in a child process, keeps its standard output and standard error in two
 * temporary files, and finds or opens the sockets a test reaches it by. The constructor forks,
 * arranges the child's descriptors, environment and account, then executes the program. From then
 * on running() reaps the child and records its exit, and wait_for_exit(), stop() and the
 * destructor build on that record. The log readers open the files afresh on each call, so they can
 * be used during the run and after the exit, until the destructor removes the files.
 */
#include "responder_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr auto listen_timeout = std::chrono::seconds(15);
// Outside what decode_status() can return: exit codes are 0 to 255 and signals come out as small
// negative numbers.
constexpr int not_ended = -1000;
// Past the fds a test process normally holds, for reshuffling in the child.
constexpr int spare_fd = 100;

// A file that cannot be opened reads as "", which callers see as an empty log, no workers or no
// status field.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

// An exit with code 2 gives 2, and a death by SIGKILL gives -9, so the sign tells the two apart.
int decode_status(int status)
{
	return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// In the child: `fd` becomes `target`, inherited across exec.
void hand_over(int fd, int target)
{
	::dup2(fd, target);
	::fcntl(target, F_SETFD, 0);
}

} // namespace

std::string responder_process::program()
{
	const char *chosen = std::getenv("FCGI_TEST_RESPONDER");
	return chosen != nullptr ? chosen : FCGI_RESPONDER_PROGRAM;
}

responder_process::responder_process(const setup &how)
{
	char log_template[] = "/tmp/fcgi-responder-log-XXXXXX";
	char output_template[] = "/tmp/fcgi-responder-out-XXXXXX";
	const int log_fd = ::mkstemp(log_template);
	const int output_fd = ::mkstemp(output_template);
	if (log_fd < 0 || output_fd < 0) {
		throw std::runtime_error("cannot make the responder's log files");
	}
	// mkstemp() has replaced the X's in place, so the arrays now hold the real file names.
	log_path_ = log_template;
	output_path_ = output_template;

	const std::string path = how.program.empty() ? program() : how.program;
	std::vector<std::string> argv{path};
	argv.insert(argv.end(), how.arguments.begin(), how.arguments.end());
	// One slot more than there are arguments: the last stays null, which execv() needs as the end
	// of the list. The pointers lead into argv's strings, so argv must not change after this.
	std::vector<char *> args(argv.size() + 1, nullptr);
	std::transform(argv.begin(), argv.end(), args.begin(), [](std::string &arg) { return arg.data(); });
	// Looked up before the fork, so an unknown user is thrown in the test itself instead of ending
	// a child.
	const passwd *account = how.user.empty() ? nullptr : ::getpwnam(how.user.c_str());
	if (!how.user.empty() && account == nullptr) {
		throw std::runtime_error("no user " + how.user);
	}

	pid_ = ::fork();
	if (pid_ < 0) {
		throw std::runtime_error("fork failed");
	}
	if (pid_ == 0) {
		// A group of its own, so the workers go with it.
		::setpgid(0, 0);
		::prctl(PR_SET_PDEATHSIG, SIGKILL);
		// F_DUPFD picks a free descriptor from 100 up, so neither handed-over socket can be
		// overwritten while 0 to 3 are being filled below. The copy stays until hand_over()
		// duplicates it onto its final number.
		const int input = how.standard_input >= 0 ? ::fcntl(how.standard_input, F_DUPFD, spare_fd)
		                                          : ::open("/dev/null", O_RDONLY);
		const int activated =
		        how.systemd_socket >= 0 ? ::fcntl(how.systemd_socket, F_DUPFD, spare_fd) : -1;
		hand_over(input, STDIN_FILENO);
		hand_over(output_fd, STDOUT_FILENO);
		hand_over(log_fd, STDERR_FILENO);
		// Read after standard error has been replaced, so the device and inode are those of the
		// log file, the stream the program really writes to.
		struct stat error_stream {};
		if (how.stderr_is_journal && ::fstat(STDERR_FILENO, &error_stream) == 0) {
			::setenv("JOURNAL_STREAM",
			         (std::to_string(error_stream.st_dev) + ":" +
			          std::to_string(error_stream.st_ino))
			                 .c_str(),
			         1);
		}
		// Done after the standard streams, because log_fd or output_fd may itself be 3 and must be
		// copied before it is overwritten. LISTEN_PID can be set here since execv() keeps the
		// process id.
		if (activated >= 0) {
			hand_over(activated, 3);
			::setenv("LISTEN_FDS", "1", 1);
			::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
		}
		// Applied last and overwriting, so a test's entry wins over the variables set above.
		for (const std::string &entry : how.environment) {
			// The split is at the first equals sign: "A=b=c" sets A to "b=c".
			const std::size_t equals = entry.find('=');
			::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
		}
		// The user id is changed last, since giving it up first would take away the right to
		// change the groups. A failure shows up as exit status 126, and a program that cannot be
		// executed as 127.
		if (account != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(account->pw_gid) != 0 ||
		                           ::setuid(account->pw_uid) != 0)) {
			::_exit(126);
		}
		::execv(args[0], args.data());
		::_exit(127);
	}
	::close(log_fd);
	::close(output_fd);
}

responder_process::~responder_process()
{
	// The negative pid addresses the whole process group, so workers die together with their
	// parent. The wait then reaps the parent, leaving no zombie in the test process.
	if (running()) {
		::kill(-pid_, SIGKILL);
		int status = 0;
		::waitpid(pid_, &status, 0);
	}
	// Workers left behind by a supervisor that died.
	::kill(-pid_, SIGKILL);
	// The error_code overloads do not throw on a failed removal, which matters in a destructor.
	std::error_code ignored;
	fs::remove(log_path_, ignored);
	fs::remove(output_path_, ignored);
}

bool responder_process::running()
{
	// A child can be reaped only once, so the first successful waitpid() has to be remembered;
	// later calls answer from exit_status_.
	if (exit_status_ != -1) {
		return false;
	}
	int status = 0;
	// WNOHANG makes this a poll: it returns 0 while the child still runs.
	if (::waitpid(pid_, &status, WNOHANG) == pid_) {
		exit_status_ = decode_status(status);
		return false;
	}
	return true;
}

int responder_process::wait_for_exit(int timeout_ms)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (running()) {
		// Checked only while the child is still running, so an exit noticed late still yields its
		// real status. Past the deadline the whole group is killed and not_ended is recorded,
		// which makes later running() calls return false.
		if (std::chrono::steady_clock::now() > deadline) {
			::kill(-pid_, SIGKILL);
			int status = 0;
			::waitpid(pid_, &status, 0);
			exit_status_ = not_ended;
			return not_ended;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return exit_status_;
}

int responder_process::stop(int signal, int timeout_ms)
{
	// The signal goes to the started process alone, not its group, so ending the workers is left
	// to that process. One already reaped is not signalled, and its recorded status is returned.
	if (running()) {
		::kill(pid_, signal);
	}
	return wait_for_exit(timeout_ms);
}

std::string responder_process::log() const
{
	return read_file(log_path_);
}

namespace {

// The responder's start-up or stop line, in either of the log's forms:
// "<6>TEXT" or "fcgi-responder[PID]: TEXT".
bool start_or_stop(std::string_view line)
{
	constexpr std::string_view info = "<6>";
	constexpr std::string_view name = "fcgi-responder[";
	constexpr std::string_view after_pid = "]: ";
	if (line.starts_with(info)) {
		line.remove_prefix(info.size());
	} else if (line.starts_with(name)) {
		line.remove_prefix(name.size());
		// "fcgi-responder[412]: stopped" leaves "412]: stopped" here, so digits is 3; removing 3 +
		// 3 characters leaves "stopped".
		const std::size_t digits = line.find_first_not_of("0123456789");
		if (digits == 0 || digits == std::string_view::npos ||
		    !line.substr(digits).starts_with(after_pid)) {
			return false;
		}
		line.remove_prefix(digits + after_pid.size());
	} else {
		return false;
	}
	return line.starts_with("started ") || line == "stopped";
}

} // namespace

std::string responder_process::problems() const
{
	std::string kept;
	std::istringstream lines(log());
	for (std::string line; std::getline(lines, line);) {
		if (!start_or_stop(line)) {
			kept += line + "\n";
		}
	}
	return kept;
}

std::string responder_process::output() const
{
	return read_file(output_path_);
}

std::vector<pid_t> responder_process::workers() const
{
	std::vector<pid_t> found;
	// The kernel lists a thread's children as numbers separated by spaces. Once the process is
	// gone the file is too, and the result is empty.
	std::istringstream children(
	        read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children"));
	pid_t child = 0;
	while (children >> child) {
		found.push_back(child);
	}
	return found;
}

std::string process_status_field(pid_t pid, const std::string &field)
{
	std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
	for (std::string line; std::getline(status, line);) {
		// The colon is part of the match, so asking for "Seccomp" does not pick up
		// "Seccomp_filters".
		if (line.rfind(field + ":", 0) == 0) {
			// Only leading blanks are skipped: "Uid:\t33\t33\t33\t33" gives all four numbers with
			// the tabs between them.
			const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
			return value == std::string::npos ? "" : line.substr(value);
		}
	}
	return "";
}

int connect_unix(const std::string &path)
{
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// Copying at most one byte less than the zeroed array holds keeps the path null-terminated.
	path.copy(address.sun_path, sizeof address.sun_path - 1);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

namespace {

// A numeric IPv4 or IPv6 address and a port, and the size of what was filled in.
socklen_t tcp_address(const std::string &address, int port, sockaddr_storage &storage)
{
	// A colon cannot occur in a numeric IPv4 address, so it is enough to choose the family.
	if (address.find(':') != std::string::npos) {
		auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
		in6.sin6_family = AF_INET6;
		in6.sin6_port = htons(static_cast<std::uint16_t>(port));
		::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
		return sizeof in6;
	}
	auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
	in4.sin_family = AF_INET;
	in4.sin_port = htons(static_cast<std::uint16_t>(port));
	::inet_pton(AF_INET, address.c_str(), &in4.sin_addr);
	return sizeof in4;
}

} // namespace

int connect_tcp(const std::string &address, int port, const std::string &from)
{
	sockaddr_storage storage{};
	const socklen_t size = tcp_address(address, port, storage);
	const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!from.empty()) {
		sockaddr_storage source{};
		// Port 0 leaves the local port to the kernel; only the source address is fixed.
		const socklen_t source_size = tcp_address(from, 0, source);
		if (::bind(fd, reinterpret_cast<sockaddr *>(&source), source_size) != 0) {
			::close(fd);
			return -1;
		}
	}
	if (::connect(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

int listen_on_free_port(int &port)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof address;
	// The address was zeroed, so bind() gets port 0 and the kernel picks one; getsockname() then
	// reads back which.
	if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
	    ::listen(fd, SOMAXCONN) != 0 ||
	    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
		throw std::runtime_error("cannot listen on a loopback port");
	}
	port = ntohs(address.sin_port);
	return fd;
}

// Below the range the kernel takes outgoing connections' local ports from,
// where a port 0 bind would choose: a client elsewhere in the run could take
// such a port, or hold it in TIME_WAIT, between this choice and the server's
// bind. Down here only another test's choice can.
int free_port()
{
	constexpr int lowest_test_port = 10000;
	constexpr int ports_needed_below = 1000;
	int low = 32768;
	int high = 60999;
	std::istringstream(read_file("/proc/sys/net/ipv4/ip_local_port_range")) >> low >> high;
	int first = lowest_test_port;
	int span = low - first;
	// With a range of 32768 to 60999 the choice is among 10000 to 32767. If the range began at
	// 10500, only 500 ports would lie below it, so those above its end are used: 61000 to 65535. A
	// range reaching 65535 then leaves a span of 0, and the function throws.
	if (span <= ports_needed_below) {
		first = high + 1;
		span = 65536 - first;
	}
	std::minstd_rand pick(std::random_device{}());
	for (int attempt = 0; span > 0 && attempt < 1000; ++attempt) {
		const int port = first + static_cast<int>(pick() % static_cast<unsigned>(span));
		const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(static_cast<std::uint16_t>(port));
		// A trial bind shows whether the port is free now. The socket is closed again before
		// returning, so the port is not reserved for the caller.
		const bool taken =
		        fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0;
		if (fd >= 0) {
			::close(fd);
		}
		if (!taken) {
			return port;
		}
	}
	throw std::runtime_error("no free loopback port outside the kernel's range for outgoing connections");
}

int connect_when_listening(const std::string &where, const std::string &from)
{
	const auto deadline = std::chrono::steady_clock::now() + listen_timeout;
	for (;;) {
		int fd = -1;
		if (where.rfind("unix:", 0) == 0) {
			fd = connect_unix(where.substr(5));
		} else if (where[0] == '[') {
			// For "[::1]:9000" the bracket is at 4: the address is the 3 characters from 1, and
			// the port starts at 6, past "]:".
			const std::size_t close = where.find(']');
			fd = connect_tcp(where.substr(1, close - 1), std::stoi(where.substr(close + 2)),
			                 from);
		} else {
			const std::size_t colon = where.rfind(':');
			fd = connect_tcp(where.substr(0, colon), std::stoi(where.substr(colon + 1)), from);
		}
		// The deadline is checked after the attempt, so at least one is made, and -1 is returned
		// when time runs out.
		if (fd >= 0 || std::chrono::steady_clock::now() > deadline) {
			return fd;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

scratch_folder::scratch_folder()
{
	char folder_template[] = "/tmp/fcgi-responder-test-XXXXXX";
	if (::mkdtemp(folder_template) == nullptr) {
		throw std::runtime_error("cannot make a scratch folder");
	}
	path_ = folder_template;
}

scratch_folder::~scratch_folder()
{
	std::error_code ignored;
	fs::remove_all(path_, ignored);
}
