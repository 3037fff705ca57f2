// with_outer_filter PROGRAM: runs PROGRAM, with this process's environment
// and standard streams, under a seccomp filter that allows every call, as a
// container runtime's default profile or a unit's SystemCallFilter= puts a
// filter on every process a server starts. The kernel then refuses strict
// mode to the program, which must confine itself another way.
#include <cstdint>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		return 2;
	}
	sock_filter allow_all[] = {{static_cast<std::uint16_t>(BPF_RET | BPF_K), 0, 0, SECCOMP_RET_ALLOW}};
	sock_fprog filter{1, allow_all};
	if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
		return 125;
	}
	::execve(argv[1], argv + 1, environ);
	return 127;
}
