#!/usr/bin/env bash
# Runs ./serve on a free port the way a person would, checks each program
# answers through it, then stops it with SIGINT as Ctrl-C does.
set -euo pipefail
source "$(dirname "$0")/serve_helper.sh"
start_serve

fail=0
expect() {
	local name=$1 want=$2 got=$3
	if [ "$got" != "$want" ]; then
		echo "FAIL $name: want '$want', got '$got'"
		fail=1
	fi
}
expect querycalc 7.000000 "$(curl -s "$base/cgi-bin/querycalc?3+4")"
expect formcalc 7.000000 "$(curl -s --data-binary '3+4' "$base/cgi-bin/formcalc")"
expect greeter '<TITLE>GREETER:CGI hello!</TITLE>' "$(curl -s "$base/cgi-bin/greeter" | sed -n 2p)"
expect index 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/")"

stop_serve || { echo "FAIL: ./serve still runs after SIGINT"; fail=1; }
[ "$fail" -eq 0 ] || cat "$serve_log"
exit "$fail"
