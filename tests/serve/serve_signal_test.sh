#!/usr/bin/env bash
# Starts ./serve in the background of this script, as another script would
# (so it begins with SIGINT ignored), sends its PID alone SIGTERM or SIGINT,
# and expects it to stop within 10 s and take its lighttpd with it.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib/serve.sh
source "$(dirname "$0")/../lib/serve.sh"
start_staging
serve_log=$work/serve.log

for signal in TERM INT; do
	port=$(free_port)
	PORT=$port "$staging_root/serve" >"$serve_log" 2>&1 &
	pid=$!
	for _ in $(seq 1200); do
		grep -q '^Serving on' "$serve_log" && break
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	server=$(pgrep -P "$pid" -x lighttpd || true)
	if [ -z "$server" ] || [ "$(curl -s --max-time 5 "http://127.0.0.1:$port/cgi-bin/querycalc?3+4")" != 7.000000 ]; then
		echo "FAIL SIG$signal: ./serve did not start"
		cat "$serve_log"
		kill -KILL "$pid" $server 2>/dev/null || true
		fail=1
		continue
	fi

	kill -"$signal" "$pid"
	stopped=no
	for _ in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || { stopped=yes; break; }
		sleep 0.1
	done
	if [ "$stopped" = no ]; then
		echo "FAIL SIG$signal: ./serve still runs 10 s after the signal"
		kill -KILL "$pid" "$server" 2>/dev/null || true
		fail=1
	fi
	wait "$pid" || true
	if kill -0 "$server" 2>/dev/null; then
		echo "FAIL SIG$signal: its lighttpd (PID $server) still runs"
		kill -KILL "$server" 2>/dev/null || true
		fail=1
	fi
	if curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$port/"; then
		echo "FAIL SIG$signal: something still answers on port $port"
		fail=1
	fi
done
exit "$fail"
