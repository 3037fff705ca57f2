#!/usr/bin/env bash
# Three responders on 127.0.0.2, 127.0.0.3 and 127.0.0.4, stand-ins for
# three hosts, behind nginx and then HAProxy, each run from its deploy/
# config with only the addresses and ports filled in. While wrk sends GETs
# and POSTs and checks every body, one responder is killed with SIGKILL (its
# whole process group, as when a host dies) and started again, another is
# stopped with SIGTERM and started again, then all three are restarted one
# after another. Fails on any wrong body, non-2xx answer or socket error,
# and on any SIGTERM not ending in exit 0 within $stop_seconds. Usage:
#   failover_test.sh RESPONDER
# KEEP_RUN=1 keeps the run folder (configs, logs, wrk output) for a look.
set -euo pipefail
responder=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
addresses=(127.0.0.2 127.0.0.3 127.0.0.4)
stop_seconds=5
start_seconds=10
# Between two failures: longer than nginx's fail_timeout in the deployed
# config, so no more than two hosts are ever out at once.
settle_seconds=2.5
# wrk's bound; the steps end it sooner.
load_seconds=90

run=$(mktemp -d /tmp/cgi-failover-XXXXXX)
chmod 755 "$run"
load_script=$here/../lib/check_response.lua
load_threads=1
load_connections=4
load_timeout_seconds=5
source "$here/balancers.sh"
# shellcheck source=../lib/staging.sh
source "$here/../lib/staging.sh"
pids=(0 0 0)
loads=()
cleanup() {
	for pid in "${loads[@]}" $balancer "${pids[@]}"; do
		[ "$pid" = 0 ] || kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
	done
	if [ "${KEEP_RUN:-}" ]; then echo "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT

accepts() {
	(exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# One port free on all three addresses, for the responders.
pick_port() {
	local port
	while :; do
		port=$(random_port)
		accepts 127.0.0.1 "$port" || accepts 127.0.0.2 "$port" || accepts 127.0.0.3 "$port" ||
			accepts 127.0.0.4 "$port" || break
	done
	echo "$port"
}
port=$(pick_port)
balancer_port=$(pick_port)
while [ "$balancer_port" = "$port" ]; do balancer_port=$(pick_port); done

# Each responder leads a process group of its own (a host of its own), so
# SIGKILL can take its workers with it.
start_responder() {
	local i=$1
	setsid "$responder" --listen "${addresses[i]}:$port" --workers 2 >>"$run/responder-$i.log" 2>&1 &
	pids[i]=$!
	local deadline=$((SECONDS + start_seconds))
	# Until this responder, no longer one stopped a moment ago, answers.
	until accepts "${addresses[i]}" "$port" && kill -0 "${pids[i]}" 2>/dev/null; do
		if ! kill -0 "${pids[i]}" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
			cat "$run/responder-$i.log"
			ss -tanp | grep -F ":$port " || true
			echo "responder $i did not start on ${addresses[i]}:$port"
			exit 1
		fi
		sleep 0.05
	done
}

kill_responder() {
	local i=$1
	kill -KILL -- "-${pids[i]}"
	wait "${pids[i]}" 2>/dev/null || true
	echo "  SIGKILL ${addresses[i]}: its process group killed"
}

# SIGTERM to the responder's main process, as a service manager sends it,
# then the whole group must be gone within the bound, with exit status 0.
stop_responder() {
	local i=$1
	local pid=${pids[i]} started=$EPOCHREALTIME status=0
	kill -TERM "$pid"
	local deadline=$((SECONDS + stop_seconds))
	while kill -0 -- "-$pid" 2>/dev/null; do
		if [ "$SECONDS" -ge "$deadline" ]; then
			fail "${addresses[i]} still running $stop_seconds s after SIGTERM"
			kill -KILL -- "-$pid" 2>/dev/null || true
			break
		fi
		sleep 0.02
	done
	wait "$pid" || status=$?
	local took=$((${EPOCHREALTIME/./} - ${started/./}))
	printf '  SIGTERM %s: exit status %d after %d.%02d s\n' "${addresses[i]}" "$status" \
		$((took / 1000000)) $((took % 1000000 / 10000))
	[ "$status" -eq 0 ] || fail "${addresses[i]} exited with status $status after SIGTERM"
}

balancers_done=0
for lb in nginx haproxy; do
	echo "== $lb in front of ${addresses[*]}, port $port"
	for i in 0 1 2; do start_responder "$i"; done
	start_balancer "$lb"
	start_load "$lb"
	sleep 1.5
	kill_responder 0
	sleep 0.5
	start_responder 0
	sleep "$settle_seconds"
	stop_responder 1
	start_responder 1
	sleep "$settle_seconds"
	echo "  rolling restart"
	for i in 0 1 2; do
		stop_responder "$i"
		start_responder "$i"
		sleep "$settle_seconds"
	done
	finish_load
	report_counts "$lb"
	stop_balancer
	for i in 0 1 2; do stop_responder "$i"; done
	balancers_done=$((balancers_done + 1))
done

if [ "$failures" -ne 0 ]; then
	for i in 0 1 2; do
		echo "--- responder ${addresses[i]} log"
		cat "$run/responder-$i.log"
	done
	exit 1
fi
[ "$balancers_done" -eq 2 ] || { echo "only $balancers_done of 2 load balancers ran"; exit 1; }
echo "failover: no wrong answer, non-2xx answer or socket error behind nginx or HAProxy"
