# shellcheck shell=bash disable=SC2034
# Shared by the shell tests that start a responder the way a deployment
# does, with tests/lib/expect.sh: `expect_fastcgi_answers` sends one
# request to each program through cgi-fcgi and checks the reply,
# `expect_metrics` checks the metrics counted them, and
# `expect_exit_0_on_sigterm` stops the responder.
# shellcheck source-path=SCRIPTDIR source=expect.sh
. "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

# One request through FastCGI: the body, then the environment.
fastcgi_request() {
	local address=$1 body=$2
	shift 2
	printf '%s' "$body" | env -i "$@" cgi-fcgi -bind -connect "$address"
}

# expect_fastcgi_answers ADDRESS: a Unix socket path or HOST:PORT.
expect_fastcgi_answers() {
	local address=$1 header=$'content-type:text/html\n\n'
	expect 'querycalc' "${header}7.000000" \
		"$(fastcgi_request "$address" '' REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/querycalc QUERY_STRING=3+4)"
	expect 'formcalc' "${header}7.500000" \
		"$(fastcgi_request "$address" '10-2.5' REQUEST_METHOD=POST SCRIPT_NAME=/cgi-bin/formcalc CONTENT_LENGTH=6)"
	expect 'greeter title' '<TITLE>GREETER:CGI hello!</TITLE>' \
		"$(fastcgi_request "$address" '' REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/greeter | sed -n 4p)"
}

# expect_metrics HOST:PORT: the metrics endpoint counts the one querycalc
# request expect_fastcgi_answers sent.
expect_metrics() {
	expect 'metrics' 'fcgi_responder_requests_total{program="querycalc",outcome="answered"} 1' \
		"$(curl -sS --max-time 10 "http://$1/metrics" | grep -F '{program="querycalc",outcome="answered"}')"
}

# expect_exit_0_on_sigterm PID: the responder, a child of this shell, stops
# within 5 s of SIGTERM with exit status 0.
expect_exit_0_on_sigterm() {
	local pid=$1 status=0
	kill -TERM "$pid"
	for _ in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.05
	done
	if kill -0 "$pid" 2>/dev/null; then
		echo "FAIL: still running 5 s after SIGTERM"
		fail=1
		kill -KILL "$pid"
	fi
	wait "$pid" || status=$?
	expect 'exit status after SIGTERM' 0 "$status"
}
