#ifndef FCGI_RESPONDER_PROCESS_SANDBOX_H
#define FCGI_RESPONDER_PROCESS_SANDBOX_H

#include <sys/types.h>

// Who the responder serves as once it listens.
struct account {
	uid_t uid = 0;
	gid_t gid = 0;
};

// Looks `name` up in /etc/passwd itself: a static program cannot load the
// name-service modules getpwnam would use.
bool find_account(const char *name, account &found);

// Leaves root for `to` for good: supplementary groups, group, then user.
bool drop_privileges(const account &to);

// No new privileges, then the supervisor's seccomp allow-list: what it uses
// to start, restart and stop workers, and what a worker does before it
// loads its own, narrower list. Filters stack, so a worker holds both.
bool confine_supervisor();

// The worker's allow-list: exactly the calls of its event loop. Anything
// else kills the process (the supervisor logs it and starts another).
bool confine_worker();

#endif
