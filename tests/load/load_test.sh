#!/usr/bin/env bash
# A bounded load test through ./serve: wrk with 8 connections for
# LOAD_SECONDS (default 5) against each program, checking every answer.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib/serve.sh
source "$(dirname "$0")/../lib/serve.sh"
seconds=${LOAD_SECONDS:-5}
script=$staging_root/tests/lib/check_response.lua
start_staging
start_serve

printf '7.000000' >"$work/seven"
printf '3+4' >"$work/sum"
curl -s "$base/cgi-bin/greeter" >"$work/page"
grep -q 'GREETER:CGI hello!' "$work/page"

run() {
	local name=$1
	shift
	echo "== $name"
	wrk --threads 2 --connections 8 --duration "${seconds}s" --timeout 5s --script "$script" "$@" || fail=1
}
run "querycalc GET" "$base/cgi-bin/querycalc?3+4" -- "expect=$work/seven"
run "formcalc POST" "$base/cgi-bin/formcalc" -- "expect=$work/seven" "body=$work/sum"
run "greeter GET" "$base/cgi-bin/greeter" -- "expect=$work/page"
stop_serve || fail=1
exit "$fail"
