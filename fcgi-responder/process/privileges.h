#ifndef FCGI_RESPONDER_PROCESS_PRIVILEGES_H
#define FCGI_RESPONDER_PROCESS_PRIVILEGES_H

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

#endif
