#!/usr/bin/env bash
# Runs ./serve on a free port the way a person would, checks each program
# answers through it, that a second ./serve on the same port, or one on a
# port held by something that never answers, says the port is taken and
# fails, then stops it with SIGINT as Ctrl-C does.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib/serve.sh
source "$(dirname "$0")/../lib/serve.sh"
start_staging
start_serve
expect_serve_answers

# Runs ./serve on a taken port, bounded in time, and expects it to fail
# with a message that says so, leaving the holder in place.
expect_port_refused() {
	local name=$1 port=$2 status=0 output
	output=$(PORT=$port timeout 120 "$staging_root/serve" 2>&1) || status=$?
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
' "$silent_port" >"$work/silent.log" &
silent_pid=$!
for _ in $(seq 100); do
	grep -q listening "$work/silent.log" && break
	sleep 0.05
done
expect_port_refused 'port held by a silent listener' "$silent_port"
kill "$silent_pid"

stop_serve || { echo "FAIL: ./serve still runs after SIGINT"; fail=1; }
[ "$fail" -eq 0 ] || cat "$serve_log"
exit "$fail"
