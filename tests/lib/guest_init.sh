#!/bin/bash
# The init step (PID 1) of the guest guest_boot.sh boots: makes the
# read-only host root a system a test can run in, runs the step the host
# named in RESULTS/step.command with RESULTS as its working folder, writes
# its status to RESULTS/step.status and powers the guest off. As PID 1 it
# must never exit: the kernel would panic instead of stopping.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8

power_off() {
	sync
	umount "$results" 2>/dev/null
	echo o >/proc/sysrq-trigger
	sleep 60
}

mount -t proc proc /proc
# The host folders the step needs, listed in the results folder (named,
# hex-encoded, on the kernel's command line), read before anything covers
# them.
results_hex=
read -r -a words </proc/cmdline
for word in "${words[@]}"; do
	case $word in
	guest_results=*) results_hex=${word#guest_results=} ;;
	esac
done
# shellcheck disable=SC2059 # the format is the \xHH escapes made here
results=$(printf "$(printf '%s' "$results_hex" | sed 's/../\\x&/g')")
host_folders=()
[ -z "$results" ] || mapfile -d '' -t host_folders <"$results/host-folders"
[ ${#host_folders[@]} -gt 0 ] || {
	echo "guest_init: no host folders listed in ${results:-(no guest_results= on the command line)}"
	power_off
}

# Mounts each read-only host folder the step needs that lies under one of
# FOLDERS (just covered with a fresh tmpfs) at its own path again, parents
# before the folders under them, then the results folder, writable, on top.
guest_show_host_folders() {
	local path covered
	while IFS= read -r -d '' path; do
		for covered in "$@"; do
			case $path/ in
			"$covered"/*)
				mkdir -p "$path" 2>/dev/null
				mount -r -t hostfs -o "$path" none "$path" || return 1
				break
				;;
			esac
		done
	done < <(for record in "${host_folders[@]}"; do
		[ "${record%%:*}" != ro ] || printf '%s\0' "${record#ro:}"
	done | LC_ALL=C sort -z -u)
	mkdir -p "$results" 2>/dev/null
	mount -t hostfs -o "$results" none "$results"
}

mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
# Where bash's process substitution finds its pipes.
[ -e /dev/fd ] || ln -s /proc/self/fd /dev/fd
# Writable scratch space where programs expect it (the host's own /tmp
# is read-only here).
for folder in /run /tmp /dev/shm /var/tmp; do
	mkdir -p "$folder"
	mount -t tmpfs tmpfs "$folder"
done
# The one host folder the guest writes to, mounted over its read-only view,
# and the others the step needs that the tmpfs above hide. A step that
# covers another folder shows them again from the list left in
# $GUEST_HOST_FOLDERS (NUL-terminated records, the mode, a colon, the path).
guest_show_host_folders /dev /run /tmp /var/tmp || power_off
printf '%s\0' "${host_folders[@]}" >/run/guest-host-folders
export GUEST_HOST_FOLDERS=/run/guest-host-folders
: >"$results/booted"

# The unified hierarchy, its memory controller handed down to the groups a
# step makes.
mount -t cgroup2 none /sys/fs/cgroup
echo +memory >/sys/fs/cgroup/cgroup.subtree_control
ip link set lo up

cd "$results" || power_off
status=0
bash -c "$(cat "$results/step.command")" </dev/null >"$results/step.log" 2>&1 || status=$?
echo "$status" >"$results/step.status"
power_off
