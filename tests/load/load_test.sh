#!/usr/bin/env bash
# A bounded load test through ./serve: wrk with 8 connections for
# LOAD_SECONDS (default 5) against each program, checking every answer.
set -euo pipefail
source "$(dirname "$0")/../serve/serve_helper.sh"
seconds=${LOAD_SECONDS:-5}
script=$(dirname "$0")/check_response.lua
data=$(mktemp -d)
start_serve
trap 'kill -KILL -- -$serve_pid 2>/dev/null || true; rm -rf "$serve_log" "$data"' EXIT

printf '7.000000' >"$data/seven"
printf '3+4' >"$data/sum"
curl -s "$base/cgi-bin/greeter" >"$data/page"
grep -q 'GREETER:CGI hello!' "$data/page"

fail=0
run() {
	local name=$1
	shift
	echo "== $name"
	wrk --threads 2 --connections 8 --duration "${seconds}s" --timeout 5s --script "$script" "$@" || fail=1
}
run "querycalc GET" "$base/cgi-bin/querycalc?3+4" -- "$data/seven"
run "formcalc POST" "$base/cgi-bin/formcalc" -- "$data/seven" "$data/sum"
run "greeter GET" "$base/cgi-bin/greeter" -- "$data/page"
stop_serve || fail=1
exit "$fail"
