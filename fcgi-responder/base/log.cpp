#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Syslog's levels, as journald reads them from a "<N>" prefix.
constexpr int level_error = 3;
constexpr int level_warning = 4;
constexpr int level_info = 6;

// Read once, so logging costs no system call but the write itself: the
// workers' sandbox allows no getpid, and neither sandbox allows fstat.
pid_t log_pid = 0;
bool decided = false;
bool to_journal = false;

// JOURNAL_STREAM is "DEVICE:INODE" of the stream systemd connected to the
// journal; it names standard error only if fd 2 is still that stream (a
// child whose standard error was redirected inherits the variable too).
bool stderr_is_journal()
{
	const char *stream = std::getenv("JOURNAL_STREAM");
	struct stat error_stream {};
	if (stream == nullptr || ::fstat(STDERR_FILENO, &error_stream) != 0) {
		return false;
	}
	unsigned long long device = 0;
	unsigned long long inode = 0;
	char end = '\0';
	// NOLINTNEXTLINE(cert-err34-c): the whole text must match, which the check of `end` ensures.
	return std::sscanf(stream, "%llu:%llu%c", &device, &inode, &end) == 2 &&
	       device == error_stream.st_dev && inode == error_stream.st_ino;
}

void write_line(int level, const char *format, std::va_list arguments)
{
	// The start-up line is the longest: its shape and two socket paths.
	char line[1024];
	const int prefix = to_journal ? std::snprintf(line, sizeof line, "<%d>", level)
	                              : std::snprintf(line, sizeof line,
	                                              "fcgi-responder[%d]: ", static_cast<int>(log_pid));
	std::size_t size = prefix > 0 ? static_cast<std::size_t>(prefix) : 0;
	const int text = std::vsnprintf(line + size, sizeof line - size - 1, format, arguments);
	if (text > 0) {
		size += static_cast<std::size_t>(text);
	}
	// A line cut to fit keeps its line feed.
	if (size > sizeof line - 2) {
		size = sizeof line - 2;
	}
	line[size++] = '\n';
	// Nowhere to report a failed log write.
	if (::write(STDERR_FILENO, line, size) < 0) {
		return;
	}
}

} // namespace

void log_start()
{
	log_pid = ::getpid();
	if (!decided) {
		to_journal = stderr_is_journal();
		decided = true;
	}
}

// NOLINTBEGIN(cert-dcl50-cpp)
void log_warning(const char *format, ...)
{
	std::va_list arguments;
	va_start(arguments, format);
	write_line(level_warning, format, arguments);
	va_end(arguments);
}

void log_error(const char *format, ...)
{
	std::va_list arguments;
	va_start(arguments, format);
	write_line(level_error, format, arguments);
	va_end(arguments);
}

void log_info(const char *format, ...)
{
	std::va_list arguments;
	va_start(arguments, format);
	write_line(level_info, format, arguments);
	va_end(arguments);
}
// NOLINTEND(cert-dcl50-cpp)

const char *startup_error_prefix()
{
	return to_journal ? "<3>" : "fcgi-responder: ";
}
