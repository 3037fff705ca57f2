#!/usr/bin/env bash
# Runs `./serve --fastcgi` on a free port and checks the page and the three
# programs answer through lighttpd's mod_fastcgi and the responder it
# started, exactly as plain ./serve answers, then that SIGINT stops it with
# the responder gone too.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib/serve.sh
source "$(dirname "$0")/../lib/serve.sh"
start_staging
start_serve --fastcgi

expect 'says how it serves' 1 "$(grep -c 'FastCGI through fcgi-responder' "$serve_log")"
expect_serve_answers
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
