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
deploy=$here/../../deploy
check=$here/../load/check_response.lua
addresses=(127.0.0.2 127.0.0.3 127.0.0.4)
stop_seconds=5
start_seconds=10
# Between two failures: longer than nginx's fail_timeout in the deployed
# config, so no more than two hosts are ever out at once.
settle_seconds=2.5
# wrk's bound; the steps end it sooner.
longest_run_seconds=90

run=$(mktemp -d /tmp/cgi-failover-XXXXXX)
chmod 755 "$run"
pids=(0 0 0)
balancer=
loads=()
cleanup() {
	for pid in "${loads[@]}" $balancer "${pids[@]}"; do
		[ "$pid" = 0 ] || kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
	done
	if [ "${KEEP_RUN:-}" ]; then echo "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT

failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

accepts() {
	(exec 3<>"/dev/tcp/$1/$2") 2>/dev/null
}

# One port free on all three addresses, for the responders.
pick_port() {
	local port
	while :; do
		port=$((20000 + RANDOM % 20000))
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

fill_in() {
	sed -e "s|responder-1:9000|${addresses[0]}:$port|" -e "s|responder-2:9000|${addresses[1]}:$port|" \
		-e "s|responder-3:9000|${addresses[2]}:$port|" -e "s|listen 80;|listen 127.0.0.1:$balancer_port;|" \
		-e "s|bind :80|bind 127.0.0.1:$balancer_port|" -e "s|@RUN_DIR@|$run|g" "$@"
}

start_balancer() {
	case $1 in
	nginx)
		fill_in "$deploy/nginx-fcgi-hosts.conf" >"$run/site.conf"
		fill_in "$here/nginx.conf.in" >"$run/nginx.conf"
		setsid nginx -e "$run/nginx-error.log" -p "$run/" -c "$run/nginx.conf" -g 'daemon off;' \
			>"$run/balancer.log" 2>&1 &
		;;
	haproxy)
		fill_in "$deploy/haproxy-fcgi-hosts.cfg" >"$run/hosts.cfg"
		fill_in "$here/haproxy.cfg.in" >"$run/haproxy.cfg"
		setsid haproxy -db -f "$run/haproxy.cfg" -f "$run/hosts.cfg" >"$run/balancer.log" 2>&1 &
		;;
	esac
	balancer=$!
	local deadline=$((SECONDS + start_seconds))
	until [ "$(curl -s --max-time 2 "http://127.0.0.1:$balancer_port/cgi-bin/querycalc?3+4")" = 7.000000 ]; do
		if ! kill -0 "$balancer" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
			cat "$run/balancer.log" "$run/nginx-error.log" 2>/dev/null || true
			echo "$1 did not answer on port $balancer_port"
			exit 1
		fi
		sleep 0.1
	done
	# HAProxy takes a host in only after its health checks pass.
	[ "$1" != haproxy ] || sleep 1.5
}

stop_balancer() {
	kill -TERM -- "-$balancer" 2>/dev/null || true
	wait "$balancer" 2>/dev/null || true
	balancer=
}

printf '7.000000' >"$run/seven"
printf '3+4' >"$run/sum"

start_load() {
	local base=http://127.0.0.1:$balancer_port
	curl -s "$base/cgi-bin/greeter" >"$run/page"
	grep -q 'GREETER:CGI hello!' "$run/page" || { echo "no greeting page through $1"; exit 1; }
	loads=()
	local name
	for name in querycalc-get formcalc-post greeter-get; do
		local url=$base/cgi-bin/${name%-*} args=("$run/seven")
		case $name in
		querycalc-get) url=$url'?3+4' ;;
		formcalc-post) args=("$run/seven" "$run/sum") ;;
		greeter-get) args=("$run/page") ;;
		esac
		wrk --threads 1 --connections 4 --duration "${longest_run_seconds}s" --timeout 5s \
			--script "$check" "$url" -- "${args[@]}" >"$run/wrk-$1-$name.out" 2>&1 &
		loads+=($!)
	done
}

# SIGINT ends wrk early with its summary and the script's counts.
finish_load() {
	local pid status
	for pid in "${loads[@]}"; do
		kill -INT "$pid" 2>/dev/null || true
	done
	for pid in "${loads[@]}"; do
		status=0
		wait "$pid" || status=$?
		[ "$status" -eq 0 ] || fail "a wrk run failed (status $status)"
	done
	loads=()
}

report_counts() {
	local lb=$1 total=0 wrong=0 bad_status=0 socket_errors=0 file line
	for file in "$run"/wrk-"$lb"-*.out; do
		line=$(grep '^requests: ' "$file" || true)
		[ -n "$line" ] || { cat "$file"; fail "no counts from $(basename "$file")"; continue; }
		echo "  $(basename "$file" .out | sed "s/^wrk-$lb-//"): $line"
		read -r r w s e < <(sed -E 's/^requests: ([0-9]+), wrong answers: ([0-9]+), non-2xx: ([0-9]+), socket errors: ([0-9]+)$/\1 \2 \3 \4/' <<<"$line")
		total=$((total + r)) wrong=$((wrong + w)) bad_status=$((bad_status + s))
		socket_errors=$((socket_errors + e))
	done
	echo "$lb total: requests: $total, wrong bodies: $wrong, non-2xx: $bad_status, socket errors: $socket_errors"
	[ "$total" -gt 0 ] || fail "$lb: no requests"
	[ "$wrong" -eq 0 ] && [ "$bad_status" -eq 0 ] && [ "$socket_errors" -eq 0 ] || fail "$lb: answers went wrong"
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
