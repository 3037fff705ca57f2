// Linked into test-only twins of the programs, never installed: just before
// the reply leaves, the twin makes the system call CGI_PROBE_CALL names, as
// a fault in the code that read the request might, then replies as the
// program does. The program's own code is untouched: the linker points its
// call of write_response here (--wrap), and here to the real one.
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "response.h"

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" void __real__Z14write_responseRK8response(const response &reply);

namespace {

void make_call(const char *call)
{
	constexpr std::size_t page = 4096;
	if (std::strcmp(call, "open") == 0) {
		(void)::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
	} else if (std::strcmp(call, "socket") == 0) {
		(void)::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	} else if (std::strcmp(call, "execve") == 0) {
		char *const argv[] = {nullptr};
		(void)::execve("/bin/true", argv, argv);
	} else if (std::strcmp(call, "getpid") == 0) {
		(void)::syscall(SYS_getpid);
	} else if (std::strcmp(call, "data_mapping") == 0) {
		(void)::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	} else if (std::strcmp(call, "code_mapping") == 0) {
		(void)::mmap(nullptr, page, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	} else if (std::strcmp(call, "heap_growth") == 0) {
		(void)::syscall(SYS_brk, 0);
	} else if (std::strcmp(call, "signal_handler") == 0) {
		(void)::syscall(SYS_rt_sigaction, SIGUSR1, nullptr, nullptr, sizeof(unsigned long));
	} else if (std::strcmp(call, "exit_group") == 0) {
		(void)::syscall(SYS_exit_group, 0);
	}
}

} // namespace

extern "C" void __wrap__Z14write_responseRK8response(const response &reply)
{
	if (const char *call = std::getenv("CGI_PROBE_CALL")) {
		make_call(call);
	}
	__real__Z14write_responseRK8response(reply);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
