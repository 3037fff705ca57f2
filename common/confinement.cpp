#include "confinement.h"

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if !defined(CGI_CONFINEMENT_OFF)
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_AARCH64;
#else
// cppcheck-suppress preprocessorErrorDirective
#error "no seccomp architecture known for this target"
#endif

// What is left to do once confined: the reply, in one write, and the exit
// of end_process. SIGPIPE is ignored before, so no signal handler ever
// returns: no rt_sigreturn.
constexpr std::array<std::uint32_t, 2> reply_calls = {__NR_write, __NR_exit};

constexpr sock_filter statement(std::uint16_t code, std::uint32_t value) noexcept
{
	return {code, 0, 0, value};
}

constexpr sock_filter jump_if_equal(std::uint32_t value, std::size_t from, std::size_t when_true,
                                    std::size_t when_false) noexcept
{
	// Jumps count the instructions skipped after this one.
	return {static_cast<std::uint16_t>(BPF_JMP | BPF_JEQ | BPF_K),
	        static_cast<std::uint8_t>(when_true - from - 1),
	        static_cast<std::uint8_t>(when_false - from - 1), value};
}

constexpr std::uint32_t field_offset(std::size_t offset) noexcept
{
	return static_cast<std::uint32_t>(offset);
}

// A classic BPF program, assembled at compile time: the architecture must
// be the program's own (so no call arrives by another table's numbers), then
// one comparison per allowed call; anything else kills the process. x32's
// numbers carry a high bit, so they match none of the comparisons.
template <std::size_t calls_size>
constexpr auto allow_only(const std::array<std::uint32_t, calls_size> &calls) noexcept
{
	std::array<sock_filter, 4 + calls_size + 2> filter{};
	const std::size_t kill = filter.size() - 2;
	const std::size_t allow = filter.size() - 1;
	std::size_t at = 0;
	filter[at++] = statement(BPF_LD | BPF_W | BPF_ABS, field_offset(offsetof(seccomp_data, arch)));
	filter[at] = jump_if_equal(own_architecture, at, at + 2, at + 1);
	++at;
	filter[at++] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	filter[at++] = statement(BPF_LD | BPF_W | BPF_ABS, field_offset(offsetof(seccomp_data, nr)));
	for (const std::uint32_t call : calls) {
		filter[at] = jump_if_equal(call, at, allow, at + 1);
		++at;
	}
	filter[kill] = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
	filter[allow] = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	return filter;
}

// Built by the compiler: the program itself spends nothing on it. Not
// const: the kernel's sock_fprog points at non-const instructions.
constinit auto reply_filter = allow_only<reply_calls.size()>(reply_calls);

// Only where strict mode was refused: the kernel checks, translates and
// compiles a filter at every start, and frees it at the exit, which costs
// a tenth or more of a start. A filter needs no-new-privileges (the
// programs never hold the capability that would waive it); strict mode
// does not, so it is set here alone.
void load_reply_filter()
{
	if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		return;
	}
	sock_fprog program{static_cast<unsigned short>(reply_filter.size()), reply_filter.data()};
	(void)::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0);
}

} // namespace
#endif

void confine_to_reply()
{
	(void)std::signal(SIGPIPE, SIG_IGN);
#if defined(CGI_CONFINEMENT_OFF)
	// Built for the sanitizer build, valgrind's and the benchmark's twins:
	// ASan's runtime maps shadow memory, reads its own maps and writes its
	// reports, and valgrind runs every call of the program itself, with
	// calls no request needs.
#else
	// On x86 strict mode also disables the time-stamp counter for the
	// process, and the CR4 writes that takes (here and at each switch to or
	// from the process, its exit's included) are all it costs: a few per
	// cent of a start where a hypervisor traps them, far less elsewhere.
	// The kernel refuses a change of mode once a filter is attached, and
	// a kernel without seccomp refuses both: either way with EINVAL.
	if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT, 0, 0, 0) != 0) {
		load_reply_filter();
	}
#endif
}

void end_process()
{
#if defined(__SANITIZE_ADDRESS__)
	std::exit(0);
#else
	for (;;) {
		(void)::syscall(SYS_exit, 0);
	}
#endif
}
