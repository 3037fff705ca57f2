#!/usr/bin/env bash
# Installs the package the package test built (the one .deb in folder $1)
# into this machine's real root with dpkg, checks what it put where and
# that the installed systemd units verify against the installed responder,
# runs that responder once, then removes the package (its configs stay, as
# Debian keeps conffiles) and purges it (nothing of it stays). Runs only as
# root where the package is not installed yet (otherwise skipped, exit 77).
set -euo pipefail
shopt -s nullglob
debs=("$1"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "want one .deb in $1, found ${#debs[@]}"; exit 1; }
package=cgi-calculators
skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || skip "$package is already installed"

run=$(mktemp -d /tmp/cgi-package-XXXXXX)
pid=
cleanup() {
	[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true
	dpkg --purge "$package" >/dev/null 2>&1 || true
	rm -rf "$run"
}
trap cleanup EXIT
# shellcheck source=../lib/staging.sh
. "$(dirname "$0")/../lib/staging.sh"

fail=0
check() {
	local name=$1
	shift
	"$@" || { echo "FAIL: $name"; fail=1; }
}

programs=(/usr/lib/cgi-bin/greeter /usr/lib/cgi-bin/querycalc /usr/lib/cgi-bin/formcalc /usr/sbin/fcgi-responder)
units=(/usr/lib/systemd/system/fcgi-responder.socket /usr/lib/systemd/system/fcgi-responder-metrics.socket
	/usr/lib/systemd/system/fcgi-responder.service)
mapfile -t conffiles < <(dpkg-deb --info "${debs[0]}" conffiles)

dpkg -i "${debs[0]}" >"$run/install.log" 2>&1 || { cat "$run/install.log"; echo "FAIL: dpkg -i"; exit 1; }
check "status after install" test "$(dpkg-query -W -f='${Status}' "$package")" = 'install ok installed'
for file in "${programs[@]}"; do check "$file executable" test -x "$file"; done
for file in "${units[@]}" "${conffiles[@]}"; do check "$file installed" test -f "$file"; done
check "units verify as installed" systemd-analyze verify "${units[@]}"

# The installed responder answers, started as root and dropping to www-data.
socket=$run/responder.sock
chmod 755 "$run"
/usr/sbin/fcgi-responder --listen "unix:$socket" --workers 1 >"$run/responder.log" 2>&1 &
pid=$!
check "installed responder listens" wait_for "$socket" "$pid"
answer=$(env -i REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/querycalc QUERY_STRING=3+4 \
	cgi-fcgi -bind -connect "$socket" </dev/null)
check "installed responder answers" test "$answer" = $'content-type:text/html\n\n7.000000'
check "socket owned by www-data, mode 0660" test "$(stat -c '%U:%G %a' "$socket")" = 'www-data:www-data 660'
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
check "responder exits 0 on SIGTERM" test "$status" -eq 0

dpkg -r "$package" >"$run/remove.log" 2>&1 || { cat "$run/remove.log"; echo "FAIL: dpkg -r"; fail=1; }
check "status after remove" test "$(dpkg-query -W -f='${Status}' "$package")" = 'deinstall ok config-files'
for file in "${programs[@]}" "${units[@]}"; do check "$file gone after remove" test ! -e "$file"; done
for file in "${conffiles[@]}"; do check "$file kept after remove" test -f "$file"; done

dpkg --purge "$package" >"$run/purge.log" 2>&1 || { cat "$run/purge.log"; echo "FAIL: dpkg --purge"; fail=1; }
check "unknown after purge" test -z "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)"
for file in "${conffiles[@]}"; do check "$file gone after purge" test ! -e "$file"; done
check "no file of the package left" test -z "$(dpkg -L "$package" 2>/dev/null)"

[ "$fail" -eq 0 ] || { cat "$run/responder.log"; exit 1; }
echo "package: installed ${#programs[@]} programs, ${#units[@]} units and ${#conffiles[@]} configs; removed and purged cleanly"
