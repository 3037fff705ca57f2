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
mount -t sysfs sysfs /sys
mountpoint -q /dev || mount -t devtmpfs devtmpfs /dev
# Writable scratch space where programs expect it (the host's own /tmp
# is read-only here).
for folder in /run /tmp /dev/shm /var/tmp; do
	mkdir -p "$folder"
	mount -t tmpfs tmpfs "$folder"
done
results=
read -r -a words </proc/cmdline
for word in "${words[@]}"; do
	case $word in
	guest_results=*) results=${word#guest_results=} ;;
	esac
done
[ -n "$results" ] || {
	echo "guest_init: no guest_results= on the kernel's command line"
	power_off
}
# The one host folder the guest writes to, mounted over its read-only view
# (or over a folder made for it, when it lies under one of the tmpfs above).
mkdir -p "$results" 2>/dev/null
mount -t hostfs -o "$results" none "$results" || power_off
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
