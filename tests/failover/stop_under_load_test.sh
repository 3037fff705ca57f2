#!/usr/bin/env bash
# The responder behind nginx, from deploy's configs (a Unix socket, kept
# connections), stopped with SIGTERM and started again $stops times while
# wrk sends GETs and POSTs and checks every body. The listening socket
# outlives every responder, as systemd's socket unit keeps it across a
# restart: this script holds it and hands it to each responder as fd 3
# with LISTEN_FDS and LISTEN_PID. Fails on any wrong body, non-2xx answer
# or socket error, on a stop not ending in exit 0 within $stop_seconds, and
# on any error nginx logged about the responder that it did not recover
# from by sending the request again: nginx sends again a request that
# fails on a kept connection, not one that fails on a connection it has
# just opened (with one server it answers 502), so every such line must
# belong to a request nginx tried again. Usage:
#   stop_under_load_test.sh RESPONDER
# KEEP_RUN=1 keeps the run folder (configs, logs, wrk output) for a look.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Once, before anything else: bind the socket, put it on fd 3 and run this
# script again holding it.
if [ -z "${STOP_TEST_RUN:-}" ]; then
	run=$(mktemp -d /tmp/cgi-stops-XXXXXX)
	chmod 755 "$run"
	export STOP_TEST_RUN=$run
	# shellcheck disable=SC2016
	exec python3 -c 'import os, socket, sys
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
listener.listen(socket.SOMAXCONN)
if listener.fileno() != 3:
    os.dup2(listener.fileno(), 3)
os.set_inheritable(3, True)
os.execvp(sys.argv[2], sys.argv[2:])' "$run/responder.sock" bash "$0" "$@"
fi

responder=$(realpath "$1")
run=$STOP_TEST_RUN
stops=30
# Each responder serves this long under load before its SIGTERM.
serve_seconds=1
stop_seconds=5
start_seconds=10
# wrk's bound; the steps end it sooner.
load_seconds=150
load_script=$here/../lib/check_response.lua
load_threads=1
load_connections=4
load_timeout_seconds=5
source "$here/balancers.sh"
# shellcheck source=../lib/staging.sh
source "$here/../lib/staging.sh"
pid=0
loads=()
cleanup() {
	for group in "${loads[@]}" $balancer "$pid"; do
		[ "$group" = 0 ] || kill -KILL -- "-$group" 2>/dev/null || kill -KILL "$group" 2>/dev/null || true
	done
	if [ "${KEEP_RUN:-}" ]; then echo "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT

# As systemd starts the service: the socket on fd 3, LISTEN_PID its own
# pid; a process group of its own, so that nothing it started outlives it.
start_responder() {
	# shellcheck disable=SC2016
	setsid bash -c 'export LISTEN_FDS=1 LISTEN_PID=$$; exec "$@"' responder \
		"$responder" --workers 2 >>"$run/responder.log" 2>&1 &
	pid=$!
}

# SIGTERM to the main process, as systemctl stop sends it: the whole group
# must be gone within the bound, with exit status 0. Sets `took_ms`.
stop_responder() {
	local started=$EPOCHREALTIME status=0 deadline=$((SECONDS + stop_seconds))
	kill -TERM "$pid"
	while kill -0 -- "-$pid" 2>/dev/null; do
		if [ "$SECONDS" -ge "$deadline" ]; then
			fail "still running $stop_seconds s after SIGTERM"
			kill -KILL -- "-$pid" 2>/dev/null || true
			break
		fi
		sleep 0.02
	done
	wait "$pid" || status=$?
	pid=0
	took_ms=$(((${EPOCHREALTIME/./} - ${started/./}) / 1000))
	[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
}

# nginx with the deployed upstream and location, the upstream's socket
# path the held one; its access log keeps each request's upstream
# attempts, comma-separated.
balancer_port=$(free_port)
sed "s|unix:/run/fcgi-responder.sock|unix:$run/responder.sock|" \
	"$balancer_deploy/nginx-fcgi-upstream.conf" >"$run/site.conf"
cat >>"$run/site.conf" <<EOF
log_format attempts '\$status \$upstream_status';
server {
	listen 127.0.0.1:$balancer_port;
	access_log $run/access.log attempts;
	include "$balancer_deploy/nginx-fcgi.conf";
}
EOF
sed "s|@RUN_DIR@|$run|g" "$here/nginx.conf.in" >"$run/nginx.conf"

start_responder
setsid nginx -e "$run/nginx-error.log" -p "$run/" -c "$run/nginx.conf" -g 'daemon off;' \
	>"$run/balancer.log" 2>&1 &
balancer=$!
deadline=$((SECONDS + start_seconds))
until [ "$(curl -s --max-time 2 "http://127.0.0.1:$balancer_port/cgi-bin/querycalc?3+4")" = 7.000000 ]; do
	if ! kill -0 "$balancer" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
		cat "$run/balancer.log" "$run/nginx-error.log" "$run/responder.log" 2>/dev/null || true
		echo "nginx did not answer on port $balancer_port"
		exit 1
	fi
	sleep 0.1
done

echo "== nginx in front of one responder, $stops stops under wrk"
start_load nginx
longest_ms=0
for ((stop = 1; stop <= stops; stop++)); do
	sleep "$serve_seconds"
	stop_responder
	[ "$took_ms" -le "$longest_ms" ] || longest_ms=$took_ms
	start_responder
done
sleep "$serve_seconds"
finish_load
report_counts nginx
stop_responder
stop_balancer
echo "  $stops stops, each exit status 0; the longest took $longest_ms ms"

# Every error about the responder is one attempt of a request nginx then
# sent again: as many as the attempts that were followed by another.
upstream_errors=$(grep -c '\[error\].*upstream' "$run/nginx-error.log" || true)
again=$(awk '{ again += gsub(/,/, ",") } END { print again + 0 }' "$run/access.log")
echo "  nginx: $upstream_errors errors about the responder, $again attempts sent again;" \
	"reset by peer: $(grep -c 'reset by peer' "$run/nginx-error.log" || true)," \
	"broken pipe: $(grep -c 'Broken pipe' "$run/nginx-error.log" || true)"
if [ "$upstream_errors" -ne "$again" ]; then
	grep '\[error\]' "$run/nginx-error.log" | head -n 20
	fail "nginx logged errors about the responder that it did not send again"
fi

if [ "$failures" -ne 0 ]; then
	echo "--- responder log"
	cat "$run/responder.log"
	exit 1
fi
echo "stops under load: no wrong answer, non-2xx answer, socket error or lost request across $stops stops"
