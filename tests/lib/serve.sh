# shellcheck shell=bash
# Sourced by the tests and benchmark runs that need ./serve running, with
# tests/lib/staging.sh and tests/lib/expect.sh: start_serve [ARG...] runs it
# on a free port in a process group of its own, with its output in
# `serve_log`, and sets `base` to its URL; stop_serve sends the group SIGINT,
# as Ctrl-C in a terminal would. start_staging must have run.
serve_lib=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source-path=SCRIPTDIR source=staging.sh
. "$serve_lib/staging.sh"
# shellcheck source-path=SCRIPTDIR source=expect.sh
. "$serve_lib/expect.sh"
serve_pid=
serve_port=

start_serve() {
	local _
	serve_port=$(free_port)
	# A log of this start's own, so that a second start in one run cannot
	# take the first one's "Serving on" line for its own.
	serve_log=$(mktemp -p "$work" serve.XXXXXX.log)
	PORT=$serve_port start_staged "$staging_root/serve" "$@" >"$serve_log" 2>&1
	serve_pid=$staged_pid
	for _ in $(seq 1200); do
		grep -q '^Serving on' "$serve_log" && break
		kill -0 "$serve_pid" 2>/dev/null || { cat "$serve_log"; return 1; }
		sleep 0.1
	done
	grep -q '^Serving on' "$serve_log" || { cat "$serve_log"; return 1; }
	base=http://127.0.0.1:$serve_port
}

# Returns non-zero when ./serve is still running 10 s after SIGINT.
stop_serve() {
	local _
	kill -INT -- -"$serve_pid"
	for _ in $(seq 100); do
		kill -0 "$serve_pid" 2>/dev/null || return 0
		sleep 0.1
	done
	return 1
}

# The page and the three programs answer through ./serve at `base`, each
# calculator with a right answer and an error.
expect_serve_answers() {
	expect querycalc 7.000000 "$(curl -s "$base/cgi-bin/querycalc?3+4")"
	expect 'querycalc error' error "$(curl -s "$base/cgi-bin/querycalc?3*4")"
	expect formcalc 7.000000 "$(curl -s --data-binary '3+4' "$base/cgi-bin/formcalc")"
	expect 'formcalc, a fraction' 7.500000 "$(curl -s --data-binary '10-2.5' "$base/cgi-bin/formcalc")"
	expect 'formcalc error' error3 "$(curl -s --data-binary '3*4' "$base/cgi-bin/formcalc")"
	expect greeter '<TITLE>GREETER:CGI hello!</TITLE>' "$(curl -s "$base/cgi-bin/greeter" | sed -n 2p)"
	expect 'greeter content type' 'text/html; charset=gb2312' \
		"$(curl -s -o /dev/null -w '%{content_type}' "$base/cgi-bin/greeter")"
	expect 'querycalc content type' 'text/html' \
		"$(curl -s -o /dev/null -w '%{content_type}' "$base/cgi-bin/querycalc?3+4")"
	expect index 200 "$(curl -s -o /dev/null -w '%{http_code}' "$base/")"
}
