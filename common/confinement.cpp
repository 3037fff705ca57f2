#include "confinement.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(CGI_CONFINEMENT_OFF)
namespace {

// The filter exists only in a build that confines a request with a body.
#if defined(CGI_FILTER_BODY_REQUESTS)
#if defined(__x86_64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_AARCH64;
#else
// cppcheck-suppress preprocessorErrorDirective
#error "no seccomp architecture known for this target"
#endif

// glibc's poll is the poll system call where the kernel has one, ppoll
// where it does not (arm64).
#if defined(__NR_poll)
constexpr std::uint32_t poll_call = __NR_poll;
#else
constexpr std::uint32_t poll_call = __NR_ppoll;
#endif

// Every program's request: the body and the drain (read, poll, and
// clock_gettime, which the vDSO answers unless the clock source has no
// vDSO reading), the reply (write, then shutdown and close to end it) and
// exit (see end_request). SIGPIPE is ignored before the filter, so no signal handler
// ever returns: no rt_sigreturn.
constexpr std::array<std::uint32_t, 7> stream_calls = {
        __NR_read, __NR_write, poll_call, __NR_close, __NR_shutdown, __NR_clock_gettime, __NR_exit,
};
// Added for a calculator whose input is not cut short: glibc's allocator,
// as sscanf's growing buffer uses it. mmap is checked on its own below.
constexpr std::array<std::uint32_t, 10> stream_and_heap_calls = {
        __NR_read,          __NR_write, poll_call, __NR_close,  __NR_shutdown,
        __NR_clock_gettime, __NR_exit,  __NR_brk,  __NR_munmap, __NR_mremap,
};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t value) noexcept
{
	return {code, 0, 0, value};
}

constexpr sock_filter jump_if(std::uint16_t test, std::uint32_t value, std::size_t from, std::size_t when_true,
                              std::size_t when_false) noexcept
{
	// Jumps count the instructions skipped after this one.
	return {static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), static_cast<std::uint8_t>(when_true - from - 1),
	        static_cast<std::uint8_t>(when_false - from - 1), value};
}

constexpr std::uint32_t field_offset(std::size_t offset) noexcept
{
	return static_cast<std::uint32_t>(offset);
}

// mmap's protection is its third argument; its low 32 bits hold every flag.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::size_t protection_offset = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
#else
constexpr std::size_t protection_offset = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t) + 4;
#endif

// A classic BPF program, assembled at compile time: the architecture must
// be the program's own (so no call arrives by another table's numbers), then
// one comparison per allowed call, then, when `data_mappings`, mmap without
// PROT_EXEC; anything else kills the process. x32's numbers carry a high
// bit, so they match none of the comparisons.
template <std::size_t calls_size, bool data_mappings>
constexpr auto allow_only(const std::array<std::uint32_t, calls_size> &calls) noexcept
{
	constexpr std::size_t mapping_size = data_mappings ? 3 : 0;
	std::array<sock_filter, 4 + calls_size + mapping_size + 2> filter{};
	const std::size_t kill = filter.size() - 2;
	const std::size_t allow = filter.size() - 1;
	std::size_t at = 0;
	filter[at++] = statement(BPF_LD | BPF_W | BPF_ABS, field_offset(offsetof(seccomp_data, arch)));
	filter[at] = jump_if(BPF_JEQ, own_architecture, at, at + 2, at + 1);
	++at;
	filter[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	filter[at++] = statement(BPF_LD | BPF_W | BPF_ABS, field_offset(offsetof(seccomp_data, nr)));
	for (const std::uint32_t call : calls) {
		filter[at] = jump_if(BPF_JEQ, call, at, allow, at + 1);
		++at;
	}
	if constexpr (data_mappings) {
		filter[at] = jump_if(BPF_JEQ, __NR_mmap, at, at + 1, kill);
		++at;
		filter[at++] = statement(BPF_LD | BPF_W | BPF_ABS, field_offset(protection_offset));
		filter[at] = jump_if(BPF_JSET, PROT_EXEC, at, kill, allow);
		++at;
	}
	filter[kill] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	filter[allow] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	return filter;
}

// Built by the compiler: the program itself spends nothing on them. Not const: the kernel's sock_fprog points at non-const
// instructions.
constinit auto stream_filter = allow_only<stream_calls.size(), false>(stream_calls);
constinit auto stream_and_heap_filter = allow_only<stream_and_heap_calls.size(), true>(stream_and_heap_calls);

// The kernel checks, translates and compiles a filter at every start, and
// frees it at the exit, whatever its length: measured at 7-18% of a
// start's CPU time, so strict mode is used wherever the request allows it,
// and the filter of a request with a body only in a build that asks for it
// (CGI_FILTER_BODY_REQUESTS).
template <std::size_t size>
void load(std::array<sock_filter, size> &filter)
{
	if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		return;
	}
	sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
	(void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

#endif

// Strict mode needs no new privileges to be given up, but they are all the
// same: the status shows no-new-privileges for every request.
void enter_strict_mode()
{
	if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		return;
	}
	(void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0, 0, 0);
}

} // namespace
#endif

void confine_to_request(request_calls calls)
{
	(void)std::signal(SIGPIPE, SIG_IGN);
#if defined(CGI_CONFINEMENT_OFF)
	// Built for the sanitizer build and valgrind's twins: ASan's runtime
	// maps shadow memory, reads its own maps and writes its reports, and
	// valgrind runs every call of the program itself, with calls no
	// request needs.
	(void)calls;
#else
	switch (calls) {
	case request_calls::reply_only:
		enter_strict_mode();
		break;
#if defined(CGI_FILTER_BODY_REQUESTS)
	case request_calls::standard_streams:
		load(stream_filter);
		break;
	case request_calls::standard_streams_and_heap:
		load(stream_and_heap_filter);
		break;
#else
	case request_calls::standard_streams:
	case request_calls::standard_streams_and_heap:
		break;
#endif
	}
#endif
}

void end_request()
{
	for (;;) {
		(void)::syscall(SYS_exit, 0);
	}
}
