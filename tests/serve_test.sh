#!/usr/bin/env bash
# Runs ./serve on a free port the way a person would, checks each program
# answers through it, then stops it with SIGINT as Ctrl-C does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A port in the ephemeral range that nothing answers on.
port=$((20000 + RANDOM % 20000))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
	port=$((20000 + RANDOM % 20000))
done
log=$(mktemp)
PORT=$port setsid "$root/serve" >"$log" 2>&1 &
serve=$!
trap 'kill -KILL -- -$serve 2>/dev/null || true; rm -f "$log"' EXIT

for _ in $(seq 600); do
	grep -q '^Serving on' "$log" && break
	kill -0 "$serve" 2>/dev/null || { cat "$log"; exit 1; }
	sleep 0.1
done
base=http://127.0.0.1:$port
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

kill -INT -- -"$serve"
for _ in $(seq 100); do
	kill -0 "$serve" 2>/dev/null || break
	sleep 0.1
done
if kill -0 "$serve" 2>/dev/null; then
	echo "FAIL: ./serve still runs after SIGINT"
	fail=1
fi
[ "$fail" -eq 0 ] || cat "$log"
exit "$fail"
