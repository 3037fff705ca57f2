/*
 * Looks up an account's numeric ids by name and switches the process to them, returning false on
 * failure.
 */
#include "process/privileges.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/log.h"

bool find_account(const char *name, account &found)
{
	FILE *passwd_file = std::fopen("/etc/passwd", "re");
	if (passwd_file == nullptr) {
		return false;
	}
	bool known = false;
	while (const passwd *entry = ::fgetpwent(passwd_file)) {
		if (std::strcmp(entry->pw_name, name) == 0) {
			// fgetpwent reuses its storage, so the ids are copied out; without a match, found
			// stays unchanged.
			found = {entry->pw_uid, entry->pw_gid};
			known = true;
			break;
		}
	}
	(void)std::fclose(passwd_file);
	return known;
}

bool drop_privileges(const account &to)
{
	// The user changes last, since the first two calls need root's capabilities.
	if (::setgroups(1, &to.gid) != 0 || ::setgid(to.gid) != 0 || ::setuid(to.uid) != 0) {
		log_error("cannot become uid %u, gid %u: %s", static_cast<unsigned>(to.uid),
		          static_cast<unsigned>(to.gid), std::strerror(errno));
		return false;
	}
	// setuid from root drops every capability; make sure there is no way back.
	if (::setuid(0) == 0) {
		log_error("could still become root after dropping privileges");
		return false;
	}
	return true;
}
