#ifndef FUZZ_FUZZ_STDIN_H
#define FUZZ_FUZZ_STDIN_H

#include <cstddef>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

// A descriptor that reads back `bytes` and then ends, standing in for a
// program's standard input. One memory file serves every run.
inline int fuzz_stdin(const char *bytes, std::size_t size)
{
	static const int fd = memfd_create("fuzz-stdin", MFD_CLOEXEC);
	if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, bytes, size, 0) != static_cast<ssize_t>(size) ||
	    lseek(fd, 0, SEEK_SET) != 0) {
		std::abort();
	}
	return fd;
}

#endif
