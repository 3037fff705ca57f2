#!/usr/bin/env bash
# The systemd units in deploy/systemd, as far as a machine that does not
# boot with systemd can take them: systemd-analyze verifies both and rates
# the service's sandbox, and the responder is started the way the socket
# unit starts it, with the unit's ExecStart as the unit's User, the
# listening socket on fd 3 and LISTEN_FDS/LISTEN_PID set (by
# systemd-socket-activate, which waits for the first connection as the
# socket unit does). It must answer exactly, run with seccomp on, and exit 0
# on SIGTERM. Usage: systemd_test.sh RESPONDER
set -euo pipefail
responder=$(realpath "$1")
units=$(cd "$(dirname "$0")/../../deploy/systemd" && pwd)
run=$(mktemp -d /tmp/cgi-systemd-XXXXXX)
chmod 755 "$run"
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true; rm -rf "$run"' EXIT

# shellcheck source=../lib/fastcgi_answers.sh
. "$(dirname "$0")/../lib/fastcgi_answers.sh"
# shellcheck source=../lib/staging.sh
. "$(dirname "$0")/../lib/staging.sh"
unit_value() {
	sed -n "s/^$2=//p" "$units/$1" | tail -n 1
}

# The units as installed, with the installed program's path pointing at
# the built one, which systemd-analyze wants to find executable.
install -m 755 "$responder" "$run/fcgi-responder"
for unit in fcgi-responder.socket fcgi-responder-metrics.socket fcgi-responder.service; do
	sed "s|/usr/sbin/fcgi-responder|$run/fcgi-responder|" "$units/$unit" >"$run/$unit"
done
# The manual page they name is checked where the package installs it.
systemd-analyze verify --man=no "$run/fcgi-responder.socket" "$run/fcgi-responder-metrics.socket" \
	"$run/fcgi-responder.service" ||
	{ echo "FAIL: systemd-analyze verify"; fail=1; }
# An exposure of at most 1.0 of 10 ("OK" starts at 2.0, "SAFE" below it).
systemd-analyze security --offline=true --threshold=10 "$run/fcgi-responder.service" >"$run/security" 2>&1 ||
	{ cat "$run/security"; echo "FAIL: the service's sandbox is rated above 1.0"; fail=1; }
grep '^→ Overall' "$run/security" || true

# What users depend on: only the serving user's group may connect.
expect 'socket mode' 0660 "$(unit_value fcgi-responder.socket SocketMode)"
expect 'socket user' www-data "$(unit_value fcgi-responder.socket SocketUser)"
expect 'socket group' www-data "$(unit_value fcgi-responder.socket SocketGroup)"
user=$(unit_value fcgi-responder.service User)
group=$(unit_value fcgi-responder.service Group)
read -r -a exec_start <<<"$(unit_value fcgi-responder.service ExecStart)"
exec_start[0]=$run/fcgi-responder

# The metrics socket goes to the same service, named as its unit names it,
# on a free loopback port instead of the unit's.
expect 'metrics socket service' fcgi-responder.service "$(unit_value fcgi-responder-metrics.socket Service)"
metrics_name=$(unit_value fcgi-responder-metrics.socket FileDescriptorName)
metrics_port=$(free_port)

socket=$run/fcgi-responder.sock
systemd-socket-activate --listen="$socket" --listen="127.0.0.1:$metrics_port" \
	--fdname="fcgi-responder.socket:$metrics_name" -- \
	setpriv --reuid="$user" --regid="$group" --clear-groups "${exec_start[@]}" >"$run/log" 2>&1 &
pid=$!
# The socket's file appears at bind, before it listens: wait until it takes
# a connection. That connection, closed unanswered, is what starts the
# responder, as any first client would.
wait_for "$socket" "$pid" || fail=1

expect_fastcgi_answers "$socket"
expect_metrics "127.0.0.1:$metrics_port"

# The activated process is the responder itself, as the unit's user, with
# its seccomp filter loaded.
expect 'process' fcgi-responder "$(cat "/proc/$pid/comm")"
expect 'user' "$user" "$(ps -o user= -p "$pid")"
expect 'seccomp' 2 "$(sed -n 's/^Seccomp:\t//p' "/proc/$pid/status")"

expect_exit_0_on_sigterm "$pid"
pid=
if [ "$fail" -ne 0 ]; then
	cat "$run/log"
	exit 1
fi
echo "systemd units: verified, and the socket-activated responder answered and stopped cleanly"
