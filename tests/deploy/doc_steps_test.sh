#!/usr/bin/env bash
# doc_steps_test.sh SOURCE WORK: the build-and-install steps of
# docs/deploying.md run as a reader runs them, read from that file, on this
# machine, as root, in a copy of the source tree (the files git knows, as
# they are now, in WORK/clone, whose build folder is kept from one run to
# the next) with a clean environment:
#   - "The FastCGI responder behind nginx": its first block whole (apt-get,
#     the serve build, cpack, the install);
#   - "The package": its block whole (apt-get, the release build, cpack, the
#     install over the package just installed);
#   each install must leave the package it built installed (dpkg wrote the
#   package's files anew);
#   - "Without systemd": the start with start-stop-daemon, the socket
#     www-data's with mode 0660, the nginx step of "Then nginx:", the
#     "Check it" request answered as its comment says, the stop by the PID
#     file (the responder gone, the PID file removed, the log kept).
# The systemd block cannot run here (systemd is not PID 1): tests/system
# runs it in a booted Debian 12 system. apt may not upgrade anything
# meanwhile. It runs only as root on a machine where port 80 is free, nginx
# does not run, the package is not installed and no responder socket or
# PID file is there (otherwise it is skipped, exit 77); it puts back what it
# changed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$1" && pwd)
work=$2
doc=$source_dir/docs/deploying.md
# shellcheck source=../lib/doc_steps.sh
. "$here/../lib/doc_steps.sh"

nginx_section='The FastCGI responder behind nginx'
socket=/run/fcgi-responder.sock
# Each block is read just before it runs, so that the steps before it run
# first whatever the later text says; one not found fails the test.
# Usage: variable=$(read_block SECTION AFTER)
read_block() {
	local block
	block=$(doc_block "$doc" "$1" "$2")
	[ -n "$block" ] || { echo "FAIL: no steps after \"$2\" in \"$1\" of $doc" >&2; exit 1; }
	printf '%s\n' "$block"
}
# The start step's PID file and log, to check before anything runs.
start_block=$(doc_block "$doc" 'Without systemd' 'Without systemd')
pid_file=$(grep -o -- '--pidfile [^ ]*' <<<"$start_block" | head -n 1 | cut -d' ' -f2 || true)
log_file=$(grep -o -- '--output [^ ]*' <<<"$start_block" | head -n 1 | cut -d' ' -f2 || true)

skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
! dpkg-query -W -f='${Status}' cgi-calculators 2>/dev/null | grep -q 'ok installed' ||
	skip "cgi-calculators is already installed"
! (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null || skip "port 80 is taken"
[ ! -s /run/nginx.pid ] || ! kill -0 "$(cat /run/nginx.pid)" 2>/dev/null || skip "nginx runs"
for path in "$socket" "$pid_file" "$log_file"; do
	[ -z "$path" ] || [ ! -e "$path" ] || skip "$path is there already"
done
command -v start-stop-daemon >/dev/null || skip "no start-stop-daemon"

# The reader's clone: the tree as it is now, the build of an earlier run
# kept so that a run builds only what changed.
clone=$work/clone
mkdir -p "$clone"
find "$clone" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
(cd "$source_dir" && git ls-files -z -c -o --exclude-standard | tar --null -T - -c) | tar -x -C "$clone"

state=$(mktemp -d)
site=/etc/nginx/sites-available/default
cp -p "$site" "$state/site"
mapfile -t apt_packages < <(printf '%s\n%s\n' "$(doc_block "$doc" "$nginx_section" 'From a fresh Debian 12 machine')" \
	"$(doc_block "$doc" 'The package' 'The package')" |
	sed -n 's/^apt-get install -y \([a-z]\)/\1/p' | tr ' ' '\n' | sort -u)
mapfile -t auto_packages < <(apt-mark showauto "${apt_packages[@]}" 2>/dev/null)
# shellcheck disable=SC2317 # called by the EXIT trap
cleanup() {
	set +e
	if [ -n "$pid_file" ] && [ -s "$pid_file" ]; then
		kill -TERM "$(cat "$pid_file")" 2>/dev/null
	fi
	service nginx stop >/dev/null 2>&1
	cp -p "$state/site" "$site"
	[ ${#auto_packages[@]} -eq 0 ] || apt-mark auto "${auto_packages[@]}" >/dev/null
	dpkg --purge cgi-calculators >/dev/null 2>&1
	rm -f ${pid_file:+"$pid_file"} ${log_file:+"$log_file"} "$socket"
	rm -rf "$state"
}
trap cleanup EXIT

# A block as a reader runs it: command line by command line (a line ending
# in a backslash goes on on the next), stopping at the first that fails,
# the whole line counted (in `a && b` a failing a too, which sh -e would
# pass over), in the clone's top folder, root's shell with nothing else
# set, and apt never upgrading what is installed.
# (APT::Get::Upgrade "false" would keep --reinstall from doing anything;
# pinning every installed version keeps them and lets it.)
printf 'Package: *\nPin: release a=now\nPin-Priority: 1001\n' >"$state/preferences"
printf 'Dir::Etc::Preferences "%s";\n' "$state/preferences" >"$state/apt.conf"
run_block() {
	local name=$1 block=$2 script
	echo "--- $name"
	script=$(awk 'line == "" && /^[[:space:]]*$/ { next } { line = line $0 } /\\$/ { line = line "\n"; next } { print line " || exit"; line = "" }' <<<"$block")
	(cd "$clone" && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
		LANG=C.UTF-8 APT_CONFIG="$state/apt.conf" sh -x -c "$script") </dev/null >"$state/block.log" 2>&1 || {
		tail -n 40 "$state/block.log"
		echo "FAIL: a step of \"$name\" in $doc failed as written (its output above)"
		exit 1
	}
}
# dpkg rewrites a package's file list whenever it unpacks the package; apt
# that finds the same version installed unpacks nothing.
installed_anew() {
	local name=$1 before=$2
	local list=/var/lib/dpkg/info/cgi-calculators.list
	if [ ! -e "$list" ] || [ "$(stat -c %Y.%y "$list")" = "$before" ]; then
		echo "FAIL: after \"$name\" in $doc the package installed is not the one it built"
		exit 1
	fi
}
list_stamp() {
	stat -c %Y.%y /var/lib/dpkg/info/cgi-calculators.list 2>/dev/null || echo none
}

responder_block=$(read_block "$nginx_section" 'From a fresh Debian 12 machine')
stamp=$(list_stamp)
run_block "$nginx_section" "$responder_block"
installed_anew "$nginx_section" "$stamp"
package_block=$(read_block 'The package' 'The package')
stamp=$(list_stamp)
run_block 'The package' "$package_block"
installed_anew 'The package' "$stamp"

start_block=$(read_block 'Without systemd' 'Without systemd')
[ -n "$pid_file" ] && [ -n "$log_file" ] ||
	{ echo "FAIL: the start step in $doc keeps no PID file or no log: $start_block"; exit 1; }
run_block 'Without systemd: the start' "$start_block"
for _ in $(seq 100); do
	[ -S "$socket" ] && break
	sleep 0.05
done
fail=0
owner_mode=$(stat -c '%U %a' "$socket" 2>/dev/null || echo none)
[ "$owner_mode" = 'www-data 660' ] || { echo "FAIL: $socket is '$owner_mode', not www-data's with mode 660"; fail=1; }
responder_pid=$(cat "$pid_file" 2>/dev/null || true)
if [ -z "$responder_pid" ] || [ "$(readlink "/proc/$responder_pid/exe" 2>/dev/null)" != /usr/sbin/fcgi-responder ]; then
	echo "FAIL: $pid_file does not name the running responder"
	fail=1
fi

nginx_steps=$(doc_paragraph "$doc" "$nginx_section" 'Then nginx:')
mapfile -t includes < <(grep -o 'include snippets/[a-z-]*\.conf;' <<<"$nginx_steps")
[ ${#includes[@]} -eq 2 ] || { echo "FAIL: the nginx step in $doc changed: $nginx_steps"; exit 1; }
check_block=$(read_block "$nginx_section" 'Check it:')
stop_block=$(read_block 'Without systemd' 'Stop it by that PID')
# The nginx step: the first include at the top, outside the server block;
# the second inside it.
sed -i -e "1i ${includes[0]}" -e "s|^\tserver_name _;|&\n\t${includes[1]}|" "$site"
grep -qF "${includes[1]}" "$site" || { echo "FAIL: cannot add the include to $site"; fail=1; }
service nginx start >"$state/nginx.log" 2>&1 || { cat "$state/nginx.log"; echo "FAIL: nginx did not start"; fail=1; }
for _ in $(seq 100); do
	(exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && break
	sleep 0.05
done
while IFS= read -r line; do
	command=${line%%#*}
	wanted=${line##*# }
	got=$(sh -c "$command" 2>"$state/check.err" || true)
	[ "$got" = "$wanted" ] || { echo "FAIL: '$command' answered '$got', the document says '$wanted'"; fail=1; }
done <<<"$check_block"

run_block 'Without systemd: the stop' "$stop_block"
if [ -n "$responder_pid" ] && [ -e "/proc/$responder_pid" ]; then
	echo "FAIL: the responder ($responder_pid) still runs after the stop step"
	fail=1
fi
[ ! -e "$pid_file" ] || { echo "FAIL: the stop step left $pid_file"; fail=1; }
[ -e "$log_file" ] || { echo "FAIL: the start step's log $log_file is missing"; fail=1; }
[ "$fail" -ne 0 ] || echo "the steps of \"The package\", \"$nginx_section\" and \"Without systemd\" ran as written"
exit "$fail"
