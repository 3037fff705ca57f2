#!/usr/bin/env bash
# Builds, once, the Debian 12 root the system test boots: debootstrap from
# the Debian mirror apt uses on this machine, with what the test needs
# (systemd, D-Bus and nginx). It is kept in FOLDER under a name made from
# the package list, so a changed list builds a new one; a lock makes a
# second caller (./check starts one in the background, the test another)
# wait for the first. Prints the root's path. Usage: build_root.sh FOLDER
set -euo pipefail
shopt -s nullglob
folder=$1
# debootstrap cannot build under a path with a blank in it (its chroot
# then finds no /bin/true): such a clone keeps its root in a folder of its
# own under /var/tmp, named for the clone's folder, and this prints that.
if [[ $folder =~ [[:space:]] ]]; then
	folder=/var/tmp/cgi-system-root-$(realpath -m "$folder" | sha256sum | cut -c1-16)
fi
suite=bookworm
packages=systemd,systemd-sysv,dbus,nginx
key=$(printf "%s %s\n" "$suite" "$packages" | sha256sum | cut -c1-16)
root=$folder/debian-$suite-$key
mkdir -p "$folder"

exec 9>"$folder/lock"
# Two caches at once cannot build faster than one; the second waits.
flock -w 900 9 || { echo "timed out waiting for another build of the root" >&2; exit 1; }
if [ -e "$root/.complete" ]; then
	echo "$root"
	exit 0
fi

# The first Debian mirror of apt's sources that is not the security
# archive, in either format: deb822 "URIs:" lines or one-line "deb URI ...".
sources=()
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
	[ ! -f "$file" ] || sources+=("$file")
done
mirror=$(awk '/^[[:space:]]*#/ { next }
	$1 == "URIs:" { for (i = 2; i <= NF; i++) print $i }
	$1 == "deb" { sub(/\[[^]]*\]/, ""); split($0, word); print word[2] }' \
	"${sources[@]}" /dev/null | grep -v -- '-security' | head -n 1) || true
[ -n "$mirror" ] || { echo "no Debian mirror in apt's sources" >&2; exit 1; }

rm -rf "$root.partial" "$folder"/debian-*
debootstrap --variant=minbase --include="$packages" "$suite" "$root.partial" "$mirror" \
	>"$folder/debootstrap.log" 2>&1 || {
	tail -n 30 "$folder/debootstrap.log" >&2
	echo "debootstrap failed; its log: $folder/debootstrap.log" >&2
	exit 1
}
# Nothing of this machine in the tree: debootstrap copies its host name and
# resolver, and writes the mirror into apt's sources (the booted system has
# no network: the test installs only local packages).
echo cgi-system >"$root.partial/etc/hostname"
rm -f "$root.partial/etc/resolv.conf" "$root.partial/etc/apt/sources.list"
rm -rf "$root.partial/var/cache/apt/archives/"*.deb "$root.partial/var/lib/apt/lists/"*_*
touch "$root.partial/.complete"
mv "$root.partial" "$root"
echo "$root"
