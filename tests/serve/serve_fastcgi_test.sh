#!/usr/bin/env bash
# Runs `./serve --fastcgi` on a free port and checks the page and the three
# programs answer through lighttpd's mod_fastcgi and the responder it
# started, exactly as plain ./serve answers, then that SIGINT stops it with
# the responder gone too.
set -euo pipefail
source "$(dirname "$0")/serve_helper.sh"
start_serve --fastcgi

fail=0
expect() {
	local name=$1 want=$2 got=$3
	if [ "$got" != "$want" ]; then
		echo "FAIL $name: want '$want', got '$got'"
		fail=1
	fi
}
expect 'says how it serves' 1 "$(grep -c 'FastCGI through fcgi-responder' "$serve_log")"
expect querycalc 7.000000 "$(curl -s "$base/cgi-bin/querycalc?3+4")"
expect 'querycalc error' error "$(curl -s "$base/cgi-bin/querycalc?3*4")"
expect formcalc 7.500000 "$(curl -s --data-binary '10-2.5' "$base/cgi-bin/formcalc")"
expect 'formcalc error' error3 "$(curl -s --data-binary '3*4' "$base/cgi-bin/formcalc")"
expect greeter '<TITLE>GREETER:CGI hello!</TITLE>' "$(curl -s "$base/cgi-bin/greeter" | sed -n 2p)"
expect 'greeter content type' 'text/html; charset=gb2312' \
	"$(curl -s -o /dev/null -w '%{content_type}' "$base/cgi-bin/greeter")"
expect 'querycalc content type' 'text/html' \
	"$(curl -s -o /dev/null -w '%{content_type}' "$base/cgi-bin/querycalc?3+4")"
expect index 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/")"
responders=$(ps -o comm= -g "$serve_pid" | grep -c '^fcgi-responder$' || true)
[ "$responders" -ge 1 ] || { echo "FAIL: no fcgi-responder behind lighttpd"; fail=1; }

stop_serve || { echo "FAIL: ./serve --fastcgi still running 10 s after SIGINT"; fail=1; }
# lighttpd stops the responder it started.
for _ in $(seq 50); do
	kill -0 -- "-$serve_pid" 2>/dev/null || break
	sleep 0.1
done
if kill -0 -- "-$serve_pid" 2>/dev/null; then
	echo "FAIL: left running after ./serve stopped:"
	ps -o pid,args -g "$serve_pid"
	fail=1
fi
[ "$fail" -eq 0 ] || cat "$serve_log"
exit "$fail"
