// A test-only CGI program, never installed: put in a server's cgi-bin under
// a program's name, it records what the server gives that program for one
// request (the environment, exactly, and what standard input holds) as a
// capture file (captured_request.h) in the captures folder beside cgi-bin,
// then answers "recorded".
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace {

// mini_httpd and merecat hand a request without a body the client's own
// connection as standard input, which stays open while the client waits for
// the reply: after this long with nothing more, the input is recorded as
// held open.
constexpr int quiet_input_ms = 500;
// While the body the server promised has not all come (its length, or its
// end when it announced a transfer encoding instead), a server on a busy
// machine is given this long between two pieces of it.
constexpr int promised_input_ms = 5000;
// Far more than any body the tests send.
constexpr std::size_t body_limit = std::size_t{1} << 20;

bool write_all(int fd, const std::string &bytes)
{
	std::size_t written = 0;
	while (written < bytes.size()) {
		const ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
		if (done < 0 && errno == EINTR) {
			continue;
		}
		if (done <= 0) {
			return false;
		}
		written += static_cast<std::size_t>(done);
	}
	return true;
}

// What standard input holds until it ends, or stays quiet while still open.
struct recorded_input {
	std::string bytes;
	bool ended = false;
};

// How many bytes the server promised: its CONTENT_LENGTH, or everything
// to the end when it names only a transfer encoding.
std::size_t promised_bytes()
{
	if (const char *length = std::getenv("CONTENT_LENGTH")) {
		const long long value = std::strtoll(length, nullptr, 10);
		return value > 0 ? static_cast<std::size_t>(value) : 0;
	}
	return std::getenv("HTTP_TRANSFER_ENCODING") != nullptr ? body_limit : 0;
}

recorded_input record_input()
{
	recorded_input input;
	const std::size_t promised = promised_bytes();
	char chunk[4096];
	while (input.bytes.size() < body_limit) {
		pollfd ready{STDIN_FILENO, POLLIN, 0};
		const int polled =
		        ::poll(&ready, 1, input.bytes.size() < promised ? promised_input_ms : quiet_input_ms);
		if (polled < 0 && errno == EINTR) {
			continue;
		}
		if (polled == 0) {
			return input;
		}
		const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
		if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
			continue;
		}
		if (got <= 0) {
			// An unreadable input (none at all, say) counts as ended.
			input.ended = true;
			return input;
		}
		input.bytes.append(chunk, static_cast<std::size_t>(got));
	}
	return input;
}

// The folder the captures go to: `captures` beside the cgi-bin this program
// runs from, found from its own path (servers set its working directory
// differently).
std::string captures_folder()
{
	char path[PATH_MAX];
	const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
	if (length <= 0) {
		return "";
	}
	std::string folder(path, static_cast<std::size_t>(length));
	for (int up = 0; up < 2; ++up) {
		folder.resize(folder.rfind('/'));
	}
	return folder + "/captures";
}

} // namespace

int main()
{
	std::string capture;
	for (char **entry = environ; *entry != nullptr; ++entry) {
		capture.append(*entry);
		capture.push_back('\0');
	}
	capture.push_back('\0');
	const recorded_input input = record_input();
	capture.append(input.ended ? "ended" : "open");
	capture.push_back('\0');
	capture.append(input.bytes);

	// Written whole under a partial name, then renamed: the test takes only
	// whole captures.
	const std::string folder = captures_folder();
	const std::string name = std::to_string(::getpid());
	const std::string partial = folder + "/partial-" + name;
	std::FILE *file = std::fopen(partial.c_str(), "wbx");
	if (file == nullptr) {
		return 1;
	}
	const bool written = std::fwrite(capture.data(), 1, capture.size(), file) == capture.size();
	if (std::fclose(file) != 0 || !written ||
	    std::rename(partial.c_str(), (folder + "/" + name + ".capture").c_str()) != 0) {
		return 1;
	}
	return write_all(STDOUT_FILENO, "content-type:text/plain\n\nrecorded") ? 0 : 1;
}
