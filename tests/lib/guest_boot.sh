#!/usr/bin/env bash
# guest_boot.sh [--memory SIZE] [--seconds N] RESULTS STEP [ARG...]
#
# Runs STEP [ARG...] as root inside a Linux guest with cgroup v2, and exits
# with the step's status. The guest is User-Mode Linux (Debian's
# user-mode-linux package): a Linux kernel built to run as an ordinary
# process, so it needs neither KVM nor root on the host, and its cgroup
# tree is its own whatever the host mounts (cgroup v1 here). Its root is
# the host's root, read-only (hostfs), so the step and everything it runs
# are the host's own files; RESULTS (a folder, created if missing, made
# empty) is the one host folder it can write. guest_init.sh prepares the
# guest (proc, sysfs, tmpfs on /tmp, /run, /dev/shm and /var/tmp, cgroup2
# with the memory controller delegated to child groups, loopback up) and
# runs the step with RESULTS as its working folder, its output in
# RESULTS/step.log (printed here after the guest stops). The guest has one
# CPU and SIZE of memory (1024M by default).
#
# The guest sees at their own paths, whatever those are (blanks included,
# under /tmp or /root as much as anywhere), the host folders a step needs:
# the source tree this script belongs to, RESULTS, the step's folder and
# every ARG that names a file or folder (its folder, for a file). The ones
# under a folder the guest lays a tmpfs on are shown again on top of it,
# and a step that lays one of its own shows them again with
# guest_show_host_folders (guest_init.sh).
#
# The whole guest is killed after N seconds (300 by default): a hung guest
# fails rather than hangs. Exit 77 (a skip) when the guest cannot boot on
# this machine: no linux.uml, no folder that allows exec for its memory, or
# a kernel that never reached the init step.
set -euo pipefail
memory=1024M
seconds=300
while [ $# -gt 0 ]; do
	case $1 in
	--memory) memory=$2; shift 2 ;;
	--seconds) seconds=$2; shift 2 ;;
	*) break ;;
	esac
done
[ $# -ge 2 ] || {
	sed -n '2p' "$0" >&2
	exit 2
}
results=$(realpath -m "$1")
step=$(realpath "$2")
shift 2
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
[ "$results" != / ] || {
	echo "guest_boot.sh: RESULTS is emptied first: / will not do" >&2
	exit 2
}

skip() {
	echo "SKIP: the cgroup v2 guest cannot boot here: $*" >&2
	exit 77
}
kernel=$(command -v linux.uml || true)
[ -n "$kernel" ] || skip "no linux.uml (Debian's user-mode-linux package)"
# The guest's memory is a file UML maps executable: it needs a tmpfs that
# allows exec, which /dev/shm is on Debian.
memory_dir=$(mktemp -d -p /dev/shm guest.XXXXXX 2>/dev/null) || skip "no writable /dev/shm for the guest's memory"
# The kernel makes a session of its own and runs the guest's processes as
# host processes in it: killing it (timeout's SIGKILL) leaves them behind,
# so its whole group goes too, named by the pid file it writes under
# uml_dir/umid.
# shellcheck disable=SC2317 # called by the EXIT trap
stop_guest() {
	local kernel_pid
	kernel_pid=$(cat "$memory_dir/guest/pid" 2>/dev/null) || kernel_pid=
	[ -z "$kernel_pid" ] || kill -KILL -- "-$kernel_pid" 2>/dev/null || true
	rm -rf "$memory_dir"
}
trap stop_guest EXIT
printf '#!/bin/sh\nexit 0\n' >"$memory_dir/exec-probe"
chmod +x "$memory_dir/exec-probe"
"$memory_dir/exec-probe" 2>/dev/null || skip "/dev/shm does not allow exec (the guest's memory is mapped from there)"
rm -f "$memory_dir/exec-probe"

mkdir -p "$results"
find "$results" -mindepth 1 -delete
# The step and its arguments, quoted once here and read back by the init
# step: the kernel's command line has no quoting of its own.
printf '%q ' "$step" "$@" >"$results/step.command"
# What the guest must see, for guest_init.sh: NUL-terminated records, the
# mode, a colon and the path, RESULTS last (writable, on top of the rest).
# The init reads them from RESULTS before it covers any folder; RESULTS
# reaches it hex-encoded and the init's path quoted, the two ways a path
# with a blank passes the kernel's command line whole.
{
	printf 'ro:%s\0' "$(realpath "$here/../..")" "$(dirname "$step")"
	for word in "$@"; do
		[ -e "$word" ] || continue
		word=$(realpath "$word")
		[ -d "$word" ] || word=$(dirname "$word")
		[ "$word" = / ] || printf 'ro:%s\0' "$word"
	done
	printf 'rw:%s\0' "$results"
} >"$results/host-folders"
results_hex=$(printf '%s' "$results" | od -An -v -tx1 | tr -d ' \n')

# umid names the guest's control folder under uml_dir; both are this run's
# own, so guests booted side by side never meet. The console (kernel
# messages and the init's own) goes to a file: the step's log is what the
# caller reads.
status=0
TMPDIR=$memory_dir timeout -s KILL "$seconds" "$kernel" \
	mem="$memory" root=/dev/root rootfstype=hostfs rootflags=/ ro quiet \
	init="\"$here/guest_init.sh\"" guest_results="$results_hex" \
	umid=guest uml_dir="$memory_dir" con=null ssl=null con0=null,fd:1 \
	</dev/null >"$results/console.log" 2>&1 || status=$?

[ -e "$results/booted" ] || {
	tail -20 "$results/console.log" >&2
	skip "the kernel did not reach the init step (status $status; its console is above)"
}
[ ! -e "$results/step.log" ] || cat "$results/step.log"
if [ ! -e "$results/step.status" ]; then
	echo "FAIL: the guest stopped before the step ended (status $status; killed after ${seconds} s if 137)" >&2
	tail -40 "$results/console.log" >&2
	exit 1
fi
exit "$(cat "$results/step.status")"
