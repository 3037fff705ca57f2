#include "process/sandbox.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include "base/log.h"

namespace {

// What a worker's event loop calls, and nothing more: accepting, capping
// an accepted socket's buffers (see allow_buffer_sizes), reading and
// writing sockets (answers a segment each, see allow_segment_writes; the
// stop signal arrives on a signalfd, the log is a write), epoll, the clock
// (where the vDSO cannot answer), the heap and exiting.
//
// A peer's bytes reach the C library in three ways, and each is covered:
// - allocation: a kept parameter value is in the connection's storage or,
//   when longer, a mapping of its declared size from mmap (never
//   executable, see allow_data_mappings), given back with munmap, as is
//   the input a connection keeps while its output is blocked;
// - sscanf("%f%c%f") over QUERY_STRING (up to the parameter bound) and the
//   form's first line: glibc gathers each number's characters in a buffer
//   it grows with realloc, and a block that has become a mapping grows with
//   mremap (see allow_heap_growth); the conversion itself calls nothing;
// - snprintf("%f") of a float: at most 46 characters, nothing allocated.
// CONTENT_LENGTH is read by the programs' own code.
constexpr const char *worker_calls[] = {
        "accept4",     "read",      "write",         "close", "shutdown", "epoll_wait",
        "epoll_pwait", "epoll_ctl", "clock_gettime", "brk",   "munmap",   "exit_group",
};

// Added for the supervisor: forking and reaping workers, passing signals on,
// and what a new worker does before its own list is in force (death signal,
// signalfd, epoll instance, loading that list). The supervisor's own loop
// (its signals on a signalfd, the metrics endpoint's sockets) uses only
// calls from the worker's list.
constexpr const char *supervisor_calls[] = {
        "clone",   "set_robust_list", "wait4",         "kill",      "getpid",
        "getppid", "seccomp",         "epoll_create1", "signalfd4",
};

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's runtime, in the asan build only: what it calls to report
// an error (reading its own maps, an alternate signal stack, the dumpable
// flag), to map a large block's shadow (madvise) and at exit; and UBSan's,
// which checks an object's memory is readable before a virtual call's
// dynamic type check by writing it to a pipe.
constexpr const char *sanitizer_calls[] = {
        "openat", "readlink", "newfstatat",   "fstat",          "lseek",     "pread64",     "getdents64",
        "mmap",   "mprotect", "getpid",       "getppid",        "gettid",    "sigaltstack", "sched_yield",
        "prctl",  "futex",    "rt_sigaction", "rt_sigprocmask", "getrlimit", "prlimit64",   "tgkill",
        "uname",  "exit",     "madvise",      "pipe2",
};
#endif

// The one place a rule is added: `call` (named `name` for the log),
// allowed where its arguments meet every one of `conditions`.
bool allow_where(scmp_filter_ctx filter, const char *name, int call,
                 std::initializer_list<scmp_arg_cmp> conditions = {})
{
	const int failed =
	        seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(conditions.size()),
	                               std::data(conditions));
	if (failed < 0) {
		log_error("sandbox: cannot allow %s: %s", name, std::strerror(-failed));
	}
	return failed == 0;
}

bool allow(scmp_filter_ctx filter, const char *name)
{
	const int number = seccomp_syscall_resolve_name(name);
	if (number == __NR_SCMP_ERROR) {
		log_error("sandbox: no system call named %s", name);
		return false;
	}
	return allow_where(filter, name, number);
}

bool allow_all(scmp_filter_ctx filter, std::span<const char *const> names)
{
	return std::ranges::all_of(names, [filter](const char *name) { return allow(filter, name); });
}

// Memory may be mapped, but never executable.
bool allow_data_mappings(scmp_filter_ctx filter)
{
	return allow_where(filter, "mmap", SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
}

// A heap block that is a mapping may grow or shrink, moving if it must, but
// only where the kernel places it: no MREMAP_FIXED, no MREMAP_DONTUNMAP.
bool allow_heap_growth(scmp_filter_ctx filter)
{
	return std::ranges::all_of(
	        std::initializer_list<scmp_datum_t>{0, MREMAP_MAYMOVE}, [filter](scmp_datum_t flags) {
		        return allow_where(filter, "mremap", SCMP_SYS(mremap), {SCMP_A3(SCMP_CMP_EQ, flags)});
	        });
}

// An accepted connection's buffers are capped (socket_buffers.h): setsockopt
// at SOL_SOCKET for SO_RCVBUF and SO_SNDBUF, and no other option.
bool allow_buffer_sizes(scmp_filter_ctx filter)
{
	return std::ranges::all_of(std::initializer_list<int>{SO_RCVBUF, SO_SNDBUF}, [filter](int option) {
		return allow_where(filter, "setsockopt", SCMP_SYS(setsockopt),
		                   {SCMP_A1(SCMP_CMP_EQ, scmp_datum_t{SOL_SOCKET}),
		                    SCMP_A2(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))});
	});
}

// An answer is written with send and MSG_EOR, a segment of its own
// (socket_buffers.h): sendto with that flag alone, no address.
bool allow_segment_writes(scmp_filter_ctx filter)
{
	return allow_where(filter, "sendto", SCMP_SYS(sendto),
	                   {SCMP_A3(SCMP_CMP_EQ, scmp_datum_t{MSG_EOR}), SCMP_A4(SCMP_CMP_EQ, 0),
	                    SCMP_A5(SCMP_CMP_EQ, 0)});
}

// Only the prctl options the supervisor and a new worker use.
bool allow_own_prctl(scmp_filter_ctx filter)
{
	return std::ranges::all_of(std::initializer_list<int>{PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS,
	                                                      PR_SET_SECCOMP, PR_GET_SECCOMP},
	                           [filter](int option) {
		                           return allow_where(
		                                   filter, "prctl", SCMP_SYS(prctl),
		                                   {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(option))});
	                           });
}

bool load(scmp_filter_ctx filter)
{
	const int failed = seccomp_load(filter);
	if (failed < 0) {
		log_error("sandbox: cannot load the system call filter: %s", std::strerror(-failed));
	}
	seccomp_release(filter);
	return failed == 0;
}

scmp_filter_ctx new_filter()
{
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
	if (filter == nullptr) {
		log_error("sandbox: cannot set up a system call filter");
	}
	return filter;
}

// The worker's list, with the sanitizer's calls in the asan build.
bool allow_worker_calls(scmp_filter_ctx filter)
{
	bool built = allow_all(filter, worker_calls) && allow_data_mappings(filter) &&
	             allow_heap_growth(filter) && allow_buffer_sizes(filter) && allow_segment_writes(filter);
#if defined(__SANITIZE_ADDRESS__)
	built = built && allow_all(filter, sanitizer_calls);
#endif
	return built;
}

bool allow_supervisor_calls(scmp_filter_ctx filter)
{
	return allow_worker_calls(filter) && allow_all(filter, supervisor_calls) && allow_own_prctl(filter);
}

// A filter that kills the process at any call its `rules` do not allow,
// built and loaded.
bool load_filter(bool (*rules)(scmp_filter_ctx))
{
	scmp_filter_ctx filter = new_filter();
	if (filter == nullptr) {
		return false;
	}
	if (!rules(filter)) {
		seccomp_release(filter);
		return false;
	}
	return load(filter);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer checks at exit by stopping the process with ptrace, which no
// sandbox here allows; the asan build keeps every other check.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char *__asan_default_options()
{
	return "detect_leaks=0";
}
#endif

bool confine_supervisor()
{
	if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		log_error("sandbox: cannot set no-new-privileges: %s", std::strerror(errno));
		return false;
	}
	return load_filter(allow_supervisor_calls);
}

bool confine_worker()
{
	return load_filter(allow_worker_calls);
}
