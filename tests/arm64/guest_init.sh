#!/bin/busybox sh
# shellcheck shell=dash
# /init of the arm64 guest's initramfs (busybox's sh, PID 1): the tools
# busybox holds, the file systems the checks read, then guest_checks.sh,
# its output framed on the console for the host, and the power off. As
# PID 1 it must never return: the kernel would panic rather than stop.
/bin/busybox mkdir -p /usr/bin /usr/sbin /proc /sys /tmp /run /dev
/bin/busybox --install -s
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
# The kernel's own device nodes, the console among them: the initramfs is
# packed without root, so it holds none.
mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
echo "arm64-guest: init $(cut -d' ' -f1 /proc/uptime)"
sh /guest_checks.sh >/tmp/checks.out 2>&1
echo "arm64-guest: checks-status $?"
echo "arm64-guest: begin"
cat /tmp/checks.out
echo "arm64-guest: end $(cut -d' ' -f1 /proc/uptime)"
sync
echo o >/proc/sysrq-trigger
sleep 60
