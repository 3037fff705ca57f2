#!/usr/bin/env bash
# guest_packages.sh FOLDER: Debian's arm64 packages the arm64 guest is made
# of, downloaded into FOLDER/debs (once: kept for the next run) and
# unpacked into FOLDER/root: the kernel that linux-image-arm64 names today,
# busybox-static for the guest's shell and tools, and cgi-fcgi from
# libfcgi-bin with its library. The C library cgi-fcgi and the outer-filter
# helper need is the installed libc6:arm64's (./check installs it with
# libseccomp-dev:arm64). Prints the kernel image's path.
set -euo pipefail
folder=$(realpath -m "$1")
mkdir -p "$folder/debs"
cd "$folder/debs"
kernel_package=$(apt-cache depends linux-image-arm64:arm64 | sed -n 's/^ *Depends: \(linux-image-[^:]*\).*/\1/p' | head -1)
[ -n "$kernel_package" ] || {
	echo "guest_packages.sh: apt knows no linux-image-arm64:arm64 (dpkg --add-architecture arm64; apt-get update)" >&2
	exit 1
}
for package in "$kernel_package" busybox-static libfcgi-bin libfcgi0ldbl; do
	compgen -G "${package}_*_arm64.deb" >/dev/null || apt-get download -q "$package:arm64" >download.log 2>&1 || {
		cat download.log >&2
		exit 1
	}
done
rm -rf "$folder/root"
mkdir -p "$folder/root"
# Of the kernel's package, the image alone: the guest loads no module.
dpkg-deb --fsys-tarfile "${kernel_package}"_*_arm64.deb | tar -x -C "$folder/root" ./boot
for deb in busybox-static_*_arm64.deb libfcgi-bin_*_arm64.deb libfcgi0ldbl_*_arm64.deb; do
	dpkg-deb -x "$deb" "$folder/root"
done
ls "$folder/root/boot/vmlinuz-"*
