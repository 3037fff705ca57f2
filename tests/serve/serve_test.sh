#!/usr/bin/env bash
# Runs ./serve on a free port the way a person would, checks each program
# answers through it, that a second ./serve on the same port, or one on a
# port held by something that never answers, says the port is taken and
# fails, then stops it with SIGINT as Ctrl-C does.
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
expect 'greeter content type' 'text/html; charset=gb2312' \
	"$(curl -s -o /dev/null -w '%{content_type}' "$base/cgi-bin/greeter")"
expect 'querycalc content type' 'text/html' \
	"$(curl -s -o /dev/null -w '%{content_type}' "$base/cgi-bin/querycalc?3+4")"
expect index 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/")"

# Runs ./serve on a taken port, bounded in time, and expects it to fail
# with a message that says so, leaving the holder in place.
expect_port_refused() {
	local name=$1 port=$2 status=0 output
	output=$(PORT=$port timeout 120 "$serve_root/serve" 2>&1) || status=$?
	if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then
		echo "FAIL $name: ./serve exited with $status on a taken port"
		fail=1
	fi
	if ! grep -q "Port $port on 127.0.0.1 is already in use" <<<"$output"; then
		echo "FAIL $name: no message that the port is taken:"
		echo "$output"
		fail=1
	fi
	if grep -q '^Serving on' <<<"$output"; then
		echo "FAIL $name: claims to serve"
		fail=1
	fi
}
expect_port_refused 'port of a running ./serve' "$serve_port"
expect querycalc-after-refusal 7.000000 "$(curl -s --max-time 5 "$base/cgi-bin/querycalc?3+4")"

# A listener that accepts no connection and never answers.
silent_port=$(free_port)
perl -MIO::Socket::INET -e '
	my $s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0], Listen => 1, ReuseAddr => 1)
		or die "listen: $!";
	print "listening\n";
	$| = 1;
	sleep 120;
' "$silent_port" >"$serve_log.silent" &
silent_pid=$!
for _ in $(seq 100); do
	grep -q listening "$serve_log.silent" && break
	sleep 0.05
done
expect_port_refused 'port held by a silent listener' "$silent_port"
kill "$silent_pid"
rm -f "$serve_log.silent"

stop_serve || { echo "FAIL: ./serve still runs after SIGINT"; fail=1; }
[ "$fail" -eq 0 ] || cat "$serve_log"
exit "$fail"
