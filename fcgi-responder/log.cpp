#include "log.h"

#include <cstdarg>
#include <cstdio>

#include <unistd.h>

namespace {

// Read once, so logging costs no system call but the write itself: the
// workers' sandbox allows no getpid.
pid_t log_pid = 0;

} // namespace

void log_start()
{
	log_pid = ::getpid();
}

// NOLINTNEXTLINE(cert-dcl50-cpp)
void log_line(const char *format, ...)
{
	char line[512];
	const int prefix =
	        std::snprintf(line, sizeof line, "fcgi-responder[%d]: ", static_cast<int>(log_pid));
	std::size_t size = prefix > 0 ? static_cast<std::size_t>(prefix) : 0;
	std::va_list arguments;
	va_start(arguments, format);
	const int text = std::vsnprintf(line + size, sizeof line - size - 1, format, arguments);
	va_end(arguments);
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
