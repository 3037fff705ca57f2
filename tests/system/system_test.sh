#!/usr/bin/env bash
# The package and its units run by the real thing: a Debian 12 root
# (build_root.sh) booted with systemd as PID 1 under systemd-nspawn, on a
# private network, its root an overlay that the run leaves untouched.
# Inside, the steps for the responder behind nginx, read from
# docs/deploying.md: install the package the package test built, enable
# the socket, include the nginx snippets, check the answer. Then:
#   - answers through nginx (the three programs, the greeter's character
#     set, 404) and over the socket; the service's user, seccomp filter,
#     no-new-privileges and worker count; systemd-analyze security;
#   - one line, with one prefix, at level warning in the journal for a
#     client that does not speak FastCGI;
#   - under wrk through nginx (every answer checked): systemctl stop of the
#     service with a request in flight, which is answered; kill -9 of its
#     main process, which systemd restarts; an upgrade to the same tree
#     packaged with a higher version, after which the new binary serves;
#     no request may fail;
#   - a CPU quota: a responder in a unit under it starts fewer workers;
#   - removal while it runs stops socket and service; purge leaves nothing.
# Usage: system_test.sh ROOTS_FOLDER PACKAGE_FOLDER CPACK_CONFIG
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "$0")" && pwd)
doc=$here/../../docs/deploying.md
section='The FastCGI responder behind nginx'
check_lua=$here/../lib/check_response.lua
skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "booting a system needs root"
for tool in systemd-nspawn debootstrap nsenter wrk curl cgi-fcgi cpack; do
	command -v "$tool" >/dev/null || skip "no $tool"
done
debs=("$2"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "want one .deb in $2, found ${#debs[@]}"; exit 1; }
cpack_config=$3

# shellcheck source=../lib/fastcgi_answers.sh
. "$here/../lib/fastcgi_answers.sh"
# shellcheck source=../lib/doc_steps.sh
. "$here/../lib/doc_steps.sh"

root=$("$here/build_root.sh" "$1")
run=$(mktemp -d /tmp/cgi-system-XXXXXX)
nspawn=
leader=
cpu_cgroup=
cleanup() {
	set +e
	jobs -p | xargs -r kill 2>/dev/null
	if [ -n "$nspawn" ]; then
		# SIGTERM asks systemd-nspawn to shut the system down.
		kill -TERM "$nspawn" 2>/dev/null
		for _ in $(seq 100); do
			kill -0 "$nspawn" 2>/dev/null || break
			sleep 0.1
		done
		kill -KILL "$nspawn" ${leader:+"$leader"} 2>/dev/null
		wait "$nspawn" 2>/dev/null
	fi
	# Empty once the system's last processes are gone, a moment after.
	for _ in $(seq 50); do
		[ -n "$cpu_cgroup" ] && [ -d "$cpu_cgroup" ] || break
		rmdir "$cpu_cgroup" 2>/dev/null || sleep 0.1
	done
	[ -n "${KEEP_RUN:-}" ] || rm -rf "$run"
}
trap cleanup EXIT

# --- The packages: the one built, and the same tree with a higher version.
version=$(dpkg-deb --field "${debs[0]}" Version)
upgrade_version=$version.1
source_dir=$run/cgi-calculators
mkdir -p "$source_dir/build/serve/package" "$run/upgrade"
cp "${debs[0]}" "$source_dir/build/serve/package/"
cpack -G DEB -B "$run/cpack" -D "CPACK_PACKAGE_VERSION=$upgrade_version" --config "$cpack_config" \
	>"$run/cpack.log" 2>&1 || { cat "$run/cpack.log"; exit 1; }
cp "$run"/cpack/*_"$upgrade_version"_*.deb "$run/upgrade/"
upgrade_deb=$(basename "$run"/upgrade/*.deb)

# --- Boot. The machine's cgroups are a v1/v2 hybrid whose v1 cpu
# hierarchy the system cannot write, so the system gets a cpu cgroup of its
# own here, as a container runtime gives a container, for the quota below.
if [ -w /sys/fs/cgroup/cpu/cgroup.procs ]; then
	cpu_cgroup=/sys/fs/cgroup/cpu/cgi-system-$$
	mkdir "$cpu_cgroup"
fi
# --keep-unit and --register=no: the machine's PID 1 is not systemd, there
# is no system bus to register with. @keyring: the system's own tools may
# make session keyrings.
boot_started=$(date +%s%N)
(
	[ -z "$cpu_cgroup" ] || echo "$BASHPID" >"$cpu_cgroup/cgroup.procs"
	exec systemd-nspawn --quiet --boot --keep-unit --register=no --private-network \
		--system-call-filter=@keyring --volatile=overlay --directory="$root" \
		--bind-ro="$source_dir:/root/cgi-calculators" --bind-ro="$run/upgrade:/root/upgrade"
) </dev/null >"$run/console.log" 2>&1 &
nspawn=$!
# The system's init: the child of systemd-nspawn that is PID 1 of its own
# PID namespace and runs systemd. systemd-nspawn's first child is a
# short-lived one that sets up the container and exits once it has started
# the init, so the first child found may be gone a moment later; and the
# init is systemd only once it has run it. (machinectl would name it, but
# there is no system bus here to register the machine with.)
container_init() {
	local child
	for child in $(pgrep -P "$nspawn"); do
		[ "$(cat "/proc/$child/comm" 2>/dev/null)" = systemd ] || continue
		[ "$(awk '$1 == "NSpid:" { print $NF }' "/proc/$child/status" 2>/dev/null)" = 1 ] || continue
		echo "$child"
		return 0
	done
	return 1
}
for _ in $(seq 300); do
	leader=$(container_init) && break
	kill -0 "$nspawn" 2>/dev/null || break
	sleep 0.1
done
[ -n "$leader" ] || { cat "$run/console.log"; echo "FAIL: systemd-nspawn started no system"; exit 1; }

# A command in the system's namespaces, with a clean environment; one run
# as a unit by the system's systemd; and this machine's clients on the
# system's loopback.
inside() {
	nsenter --target "$leader" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
in_unit() {
	inside systemd-run --quiet --wait --pipe --collect --service-type=exec "$@"
}
on_loopback() {
	nsenter --target "$leader" --net "$@"
}
# Until the system's manager takes connections, then until it has booted.
booted=
for _ in $(seq 300); do
	booted=$(timeout 60 nsenter --target "$leader" --all systemctl is-system-running --wait 2>&1 || true)
	case $booted in
	offline | *'Failed to connect'* | *'not been booted'*) sleep 0.1 ;;
	*) break ;;
	esac
done
if [ "$booted" != running ]; then
	cat "$run/console.log"
	inside systemctl --failed --no-pager || true
	echo "FAIL: the system did not boot cleanly: $booted"
	exit 1
fi
echo "booted in $((($(date +%s%N) - boot_started) / 1000000)) ms: $(inside systemctl --version | head -n 1) as PID 1"

# --- The document's steps for the responder behind nginx, read from it.
step() {
	echo "+ $*"
	in_unit -p WorkingDirectory=/root/cgi-calculators sh -c "$*" >>"$run/steps.log" 2>&1 ||
		{ cat "$run/steps.log"; echo "FAIL: step from $doc: $*"; exit 1; }
}

# The package comes from the build; the steps before it make the same
# package from a clone.
install_step=$(doc_block "$doc" "$section" 'From a fresh Debian 12 machine' | grep -E '^apt-get install -y (--reinstall )?\./')
enable_step=$(doc_block "$doc" "$section" 'With systemd:')
[ -n "$install_step" ] && [ -n "$enable_step" ] || { echo "FAIL: no systemd steps found in $doc"; exit 1; }
step "$install_step"
step "$enable_step"
nginx_steps=$(doc_paragraph "$doc" "$section" 'Then nginx:')
mapfile -t includes < <(grep -o 'include snippets/[a-z-]*\.conf;' <<<"$nginx_steps")
[ ${#includes[@]} -eq 2 ] && grep -q 'or `restart` if it runs' <<<"$nginx_steps" ||
	{ echo "FAIL: the nginx step in $doc changed: $nginx_steps"; exit 1; }
site=/etc/nginx/sites-available/default
# The first at the top, outside the server block; the second inside it.
step "sed -i -e '1i ${includes[0]}' -e 's|^\tserver_name _;|&\n\t${includes[1]}|' $site &&
	grep -qF '${includes[1]}' $site"
# nginx runs from the boot on, so: restart.
step "service nginx restart"
checks=0
while read -r command; do
	want=${command##*# }
	command=${command%%#*}
	expect "$(basename "$doc"): $command" "$want" "$(on_loopback bash -c "$command")"
	checks=$((checks + 1))
done < <(doc_block "$doc" "$section" 'Check it:')
expect 'checks found in the document' 1 "$checks"

# --- Answers, through nginx and over the socket.
http() {
	on_loopback curl -s --max-time 10 "$@"
}
expect 'formcalc through nginx' 7.500000 "$(http --data-binary 10-2.5 http://127.0.0.1/cgi-bin/formcalc)"
expect 'greeter title' '<TITLE>GREETER:CGI hello!</TITLE>' \
	"$(http http://127.0.0.1/cgi-bin/greeter | sed -n 2p)"
expect 'greeter content type' 'text/html; charset=gb2312' \
	"$(http -o /dev/null -w '%{content_type}' http://127.0.0.1/cgi-bin/greeter)"
expect 'unknown program' 404 "$(http -o /dev/null -w '%{http_code}' http://127.0.0.1/cgi-bin/nosuch)"
socket=/proc/$leader/root/run/fcgi-responder.sock
expect_fastcgi_answers "$socket"

# --- The service as systemd runs it.
unit=fcgi-responder.service
main_pid() {
	inside systemctl show --property MainPID --value "$unit"
}
status_field() {
	inside sed -n "s/^$2:[[:space:]]*//p" "/proc/$1/status"
}
pid=$(main_pid)
expect 'service user' "$(inside id -u www-data)" "$(status_field "$pid" Uid | cut -f1)"
expect 'service seccomp' 2 "$(status_field "$pid" Seccomp)"
expect 'service no-new-privileges' 1 "$(status_field "$pid" NoNewPrivs)"
expect 'service capabilities' 0000000000000000 "$(status_field "$pid" CapEff)"
# The worker processes of the unit's main process, once there are $2 (or
# 5 s have passed).
workers_of() {
	local main count=0
	for _ in $(seq 50); do
		main=$(inside systemctl show --property MainPID --value "$1")
		count=$(inside sh -c "grep -l '^PPid:[[:space:]]*$main\$' /proc/[0-9]*/status | wc -l")
		[ "$count" -ne "$2" ] || break
		sleep 0.1
	done
	echo "$count"
}
cores=$(inside nproc)
expect 'workers, one per core' "$cores" "$(workers_of "$unit" "$cores")"
inside systemd-analyze security --threshold=10 "$unit" >"$run/security" 2>&1 ||
	{ cat "$run/security"; echo "FAIL: systemd-analyze security rates the service above 1.0"; fail=1; }
grep '^→ Overall' "$run/security" || true

# --- The journal: a client that sends HTTP to the FastCGI socket.
journal() {
	inside journalctl --no-pager --quiet --unit "$unit" "$@"
}
on_loopback curl -s --max-time 5 --unix-socket "$socket" http://localhost/ >/dev/null || true
for _ in $(seq 50); do
	[ -z "$(journal --priority warning --output cat)" ] || break
	sleep 0.1
done
expect 'journal, warnings' 'closing a connection: record with a FastCGI version other than 1' \
	"$(journal --priority warning --output cat)"
line=$(journal --priority warning)
expect 'journal, one prefix' 1 "$(grep -o 'fcgi-responder\[' <<<"$line" | wc -l)"
echo "journal: $line"
# The start-up line names the workers, the connections and the parameter
# budget each got and why, then the memory bound: the unit sets no memory
# limit, so the workers are one per core unless the machine's own limit
# cuts them, and the line says which.
start_line=$(journal --priority info --output cat | grep '^started')
workers_said="^started ([0-9]+) workers? \\((the default|the default $cores cut to fit)\\), "
figures_said=', --max-connections [0-9]+ each \([^)]*\), --max-params-memory [0-9]+ bytes each \([^)]*\); memory bound [0-9]+ bytes, '
expect 'journal, start' yes "$([[ "$start_line" =~ $workers_said ]] &&
	{ [ "${BASH_REMATCH[1]}" -eq "$cores" ] || [ "${BASH_REMATCH[2]}" != 'the default' ]; } && echo yes)"
expect 'journal, figures' yes "$([[ "$start_line" =~ $figures_said ]] && echo yes)"

# --- Under load through nginx: every answer must be 200 with the right body.
printf '7.000000' >"$run/expected"
load() {
	on_loopback wrk --threads 2 --connections 8 --duration "$1s" --timeout 5s \
		--script "$check_lua" 'http://127.0.0.1/cgi-bin/querycalc?3+4' -- "expect=$run/expected" \
		>"$run/wrk-$2.out" 2>&1
}
expect_load_passed() {
	local status=0
	wait "$1" || status=$?
	echo "$3 under load: $(grep '^requests:' "$run/wrk-$2.out" || true)"
	[ "$status" -eq 0 ] || { cat "$run/wrk-$2.out"; echo "FAIL: requests failed during $3"; fail=1; }
}
wait_for_new_main_pid() {
	local old=$1 now
	for _ in $(seq 100); do
		now=$(main_pid)
		[ "$now" = 0 ] || [ "$now" = "$old" ] || { echo "$now"; return; }
		sleep 0.1
	done
	echo "$old"
}

# systemctl stop with a request in flight (its body arrives in two parts);
# the socket stays, and the next connection starts the service again.
old=$(main_pid)
load 4 stop &
wrk_pid=$!
sleep 1
(printf '3+'; sleep 1.5; printf '4') |
	env -i REQUEST_METHOD=POST SCRIPT_NAME=/cgi-bin/formcalc CONTENT_LENGTH=3 \
		cgi-fcgi -bind -connect "$socket" >"$run/in-flight" 2>&1 &
in_flight=$!
sleep 0.5
started=$(date +%s%N)
inside systemctl stop "$unit" || { echo "FAIL: systemctl stop"; fail=1; }
echo "systemctl stop took $((($(date +%s%N) - started) / 1000000)) ms"
wait "$in_flight" || true
expect 'request in flight during stop' $'content-type:text/html\n\n7.000000' "$(cat "$run/in-flight")"
expect_load_passed "$wrk_pid" stop 'systemctl stop'
# Its last line, and systemd's word that it ended cleanly.
expect 'responder stopped' 1 "$(journal --output cat | grep -c '^stopped$' || true)"
expect 'service deactivated cleanly' 1 "$(journal --output cat | grep -c 'Deactivated successfully' || true)"
new=$(wait_for_new_main_pid "$old")
[ "$new" != "$old" ] || { echo "FAIL: no new responder after the stop"; fail=1; }

# kill -9 of the main process: Restart=on-failure starts another.
old=$new
load 4 kill &
wrk_pid=$!
sleep 1
inside systemctl kill --signal=KILL --kill-whom=main "$unit"
new=$(wait_for_new_main_pid "$old")
[ "$new" != "$old" ] || { echo "FAIL: not restarted after kill -9"; fail=1; }
expect_load_passed "$wrk_pid" kill 'kill -9'
expect 'restart by systemd' 1 "$(journal --output cat | grep -c 'Scheduled restart job' || true)"

# --- An upgrade under load: the new binary serves, the old one is gone.
old=$new
load 6 upgrade &
wrk_pid=$!
sleep 1
step "apt-get install -y /root/upgrade/$upgrade_deb"
expect_load_passed "$wrk_pid" upgrade upgrade
expect 'version after upgrade' "$upgrade_version" "$(inside dpkg-query -W -f='${Version}' cgi-calculators)"
new=$(wait_for_new_main_pid "$old")
[ "$new" != "$old" ] || { echo "FAIL: the service was not restarted by the upgrade"; fail=1; }
# Until the fork systemd made (Type=simple) has run the program: then the
# old binary, deleted, would read "/usr/sbin/fcgi-responder (deleted)".
for _ in $(seq 50); do
	exe=$(inside readlink "/proc/$new/exe" || true)
	[ "$exe" != /usr/lib/systemd/systemd ] || { sleep 0.1; continue; }
	break
done
expect "binary of the service's process after upgrade" /usr/sbin/fcgi-responder "$exe"
expect_fastcgi_answers "$socket"

# --- A CPU quota of half a core: one worker where there are more cores,
# unless --workers says otherwise. systemd sets CPUQuota= where the cpu
# controller is its to use; on these machines (a v1 cpu hierarchy that the
# system may not write) the same quota goes on the whole system's cgroup
# here instead, as on a container.
quota_unit() {
	inside systemd-run --quiet --unit="$1" --property=CPUQuota=50% \
		/usr/sbin/fcgi-responder --listen "unix:/run/$1.sock" "${@:2}"
}
if [ "$cores" -lt 2 ]; then
	echo "CPU quota: not checked, one core only"
else
	quota_unit cgi-quota-probe
	quota_cgroup=$(inside systemctl show --property ControlGroup --value cgi-quota-probe.service)
	applied=$(inside cat "/sys/fs/cgroup$quota_cgroup/cpu.max" "/sys/fs/cgroup/unified$quota_cgroup/cpu.max" \
		"/sys/fs/cgroup/cpu$quota_cgroup/cpu.cfs_quota_us" 2>/dev/null || true)
	inside systemctl stop cgi-quota-probe.service
	how=
	if grep -q '^50000' <<<"$applied"; then
		how="CPUQuota=50% on the unit"
	elif [ -n "$cpu_cgroup" ]; then
		echo 50000 >"$cpu_cgroup/cpu.cfs_quota_us"
		how="a quota of 50000 us per 100000 on the system's cgroup (CPUQuota= cannot apply here)"
	else
		echo "FAIL: no way to set a CPU quota here"
		fail=1
	fi
	if [ -n "$how" ]; then
		quota_unit cgi-quota
		quota_unit cgi-quota-flag --workers "$cores"
		expect "workers under $how" 1 "$(workers_of cgi-quota.service 1)"
		expect "workers with --workers $cores under that quota" "$cores" \
			"$(workers_of cgi-quota-flag.service "$cores")"
		inside systemctl stop cgi-quota.service cgi-quota-flag.service
		[ -z "$cpu_cgroup" ] || echo -1 >"$cpu_cgroup/cpu.cfs_quota_us"
		echo "CPU quota: $how"
	fi
fi

# --- Removal while it runs, then purge.
step "apt-get remove -y cgi-calculators"
for unit_name in fcgi-responder.socket "$unit"; do
	expect "$unit_name after remove" inactive "$(inside systemctl is-active "$unit_name" || true)"
done
expect 'responders left after remove' '' "$(inside sh -c 'grep -l "^Name:[[:space:]]*fcgi-responder" /proc/[0-9]*/status' || true)"
step "apt-get purge -y cgi-calculators"
expect 'package after purge' '' "$(inside dpkg-query -W -f='${Status}' cgi-calculators 2>/dev/null || true)"
expect 'files after purge' '' "$(inside find /etc /usr/lib/systemd /var/lib/systemd -name '*fcgi-responder*' -o -name '*cgi-calculators*')"

if [ "$fail" -ne 0 ]; then
	cat "$run/steps.log"
	inside journalctl --no-pager --quiet --unit "$unit" | tail -n 30
	inside tail -n 20 /var/log/nginx/error.log
	exit 1
fi
echo "system: the documented steps, answers, sandbox, journal, stop, kill -9, upgrade, CPU quota, remove and purge all as expected"
