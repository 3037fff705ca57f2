#!/usr/bin/env bash
# Starts ./serve in the background of this script, as another script would
# (so it begins with SIGINT ignored), sends its PID alone SIGTERM or SIGINT,
# and expects it to stop within 10 s and take its lighttpd with it.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib/serve.sh
source "$(dirname "$0")/../lib/serve.sh"
start_staging

for signal in TERM INT; do
	start_serve || { echo "FAIL SIG$signal: ./serve did not start"; fail=1; continue; }
	pid=$serve_pid
	server=$(pgrep -P "$pid" -x lighttpd || true)
	if [ -z "$server" ] || [ "$(curl -s --max-time 5 "$base/cgi-bin/querycalc?3+4")" != 7.000000 ]; then
		echo "FAIL SIG$signal: ./serve does not answer"
		cat "$serve_log"
		kill -KILL "$pid" ${server:+"$server"} 2>/dev/null || true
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
	if curl -s --max-time 5 -o /dev/null "$base/"; then
		echo "FAIL SIG$signal: something still answers on port $serve_port"
		fail=1
	fi
done
exit "$fail"
