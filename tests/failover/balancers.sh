# Sourced by the tests that run nginx or HAProxy from the deployed
# several-hosts configs and put them under wrk. The sourcing test sets:
#   run            its run folder
#   addresses      the three responder hosts' addresses, all listening on $port
#   balancer_port  the port the balancer listens on, at 127.0.0.1
#   start_seconds  how long the balancer may take to answer
#   load_script, load_threads, load_connections, load_seconds,
#   load_timeout_seconds  the wrk runs of start_load
# and, optionally, on_balancer_host: a command prefix that runs a command on
# the balancer's host (`ip netns exec NAME`), and load_log (see start_load).
# start_balancer sets `balancer` to the balancer's process group and
# stop_balancer ends it; fail counts a failure in `failures`.

balancer_tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
balancer_deploy=$balancer_tests/../../deploy
balancer=

# A deploy/ file with only the addresses and ports filled in.
fill_in() {
	sed -e "s|responder-1:9000|${addresses[0]}:$port|" -e "s|responder-2:9000|${addresses[1]}:$port|" \
		-e "s|responder-3:9000|${addresses[2]}:$port|" -e "s|listen 80;|listen 127.0.0.1:$balancer_port;|" \
		-e "s|bind :80|bind 127.0.0.1:$balancer_port|" -e "s|@RUN_DIR@|$run|g" "$@"
}

start_balancer() {
	case $1 in
	nginx)
		fill_in "$balancer_deploy/nginx-fcgi-hosts.conf" >"$run/site.conf"
		fill_in "$balancer_tests/nginx.conf.in" >"$run/nginx.conf"
		"${on_balancer_host[@]}" setsid nginx -e "$run/nginx-error.log" -p "$run/" \
			-c "$run/nginx.conf" -g 'daemon off;' >"$run/balancer.log" 2>&1 &
		;;
	haproxy)
		fill_in "$balancer_deploy/haproxy-fcgi-hosts.cfg" >"$run/hosts.cfg"
		fill_in "$balancer_tests/haproxy.cfg.in" >"$run/haproxy.cfg"
		"${on_balancer_host[@]}" setsid haproxy -db -f "$run/haproxy.cfg" \
			-f "$run/hosts.cfg" >"$run/balancer.log" 2>&1 &
		;;
	esac
	balancer=$!
	local deadline=$((SECONDS + start_seconds))
	until [ "$("${on_balancer_host[@]}" curl -s --max-time 2 \
		"http://127.0.0.1:$balancer_port/cgi-bin/querycalc?3+4")" = 7.000000 ]; do
		if ! kill -0 "$balancer" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
			cat "$run/balancer.log" "$run/nginx-error.log" 2>/dev/null || true
			echo "$1 did not answer on port $balancer_port"
			exit 1
		fi
		sleep 0.1
	done
	# HAProxy takes a host in only after its health checks pass.
	[ "$1" != haproxy ] || sleep 1.5
}

stop_balancer() {
	kill -TERM -- "-$balancer" 2>/dev/null || true
	wait "$balancer" 2>/dev/null || true
	balancer=
}

failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}

# start_load LB: wrk from the balancer's host, for at most $load_seconds,
# $load_threads threads and $load_connections connections for each of a
# querycalc GET, a formcalc POST and a greeter GET, checking every answer
# with $load_script. When load_log is set, the script gets log=FILE first.
start_load() {
	local base=http://127.0.0.1:$balancer_port
	printf '7.000000' >"$run/seven"
	printf '3+4' >"$run/sum"
	"${on_balancer_host[@]}" curl -s "$base/cgi-bin/greeter" >"$run/page"
	grep -q 'GREETER:CGI hello!' "$run/page" || { echo "no greeting page through $1"; exit 1; }
	loads=()
	local name
	for name in querycalc-get formcalc-post greeter-get; do
		local url=$base/cgi-bin/${name%-*} args=("expect=$run/seven")
		case $name in
		querycalc-get) url=$url'?3+4' ;;
		formcalc-post) args=("expect=$run/seven" "body=$run/sum") ;;
		greeter-get) args=("expect=$run/page") ;;
		esac
		[ -z "${load_log:-}" ] || args=("log=$run/times-$1-$name" "${args[@]}")
		"${on_balancer_host[@]}" wrk --threads "$load_threads" --connections "$load_connections" \
			--duration "${load_seconds}s" --timeout "${load_timeout_seconds}s" \
			--script "$load_script" "$url" -- "${args[@]}" >"$run/wrk-$1-$name.out" 2>&1 &
		loads+=($!)
	done
}

# SIGINT ends wrk early with its summary and the script's counts.
finish_load() {
	local pid status
	for pid in "${loads[@]}"; do
		kill -INT "$pid" 2>/dev/null || true
	done
	for pid in "${loads[@]}"; do
		status=0
		wait "$pid" || status=$?
		[ "$status" -eq 0 ] || fail "a wrk run failed (status $status)"
	done
	loads=()
}

report_counts() {
	local lb=$1 total=0 wrong=0 bad_status=0 socket_errors=0 file line
	for file in "$run"/wrk-"$lb"-*.out; do
		line=$(grep '^requests: ' "$file" || true)
		[ -n "$line" ] || { cat "$file"; fail "no counts from $(basename "$file")"; continue; }
		echo "  $(basename "$file" .out | sed "s/^wrk-$lb-//"): $line"
		read -r r w s e < <(sed -E 's/^requests: ([0-9]+), wrong answers: ([0-9]+), non-2xx: ([0-9]+), socket errors: ([0-9]+)$/\1 \2 \3 \4/' <<<"$line")
		total=$((total + r)) wrong=$((wrong + w)) bad_status=$((bad_status + s))
		socket_errors=$((socket_errors + e))
	done
	echo "$lb total: requests: $total, wrong bodies: $wrong, non-2xx: $bad_status, socket errors: $socket_errors"
	[ "$total" -gt 0 ] || fail "$lb: no requests"
	[ "$wrong" -eq 0 ] && [ "$bad_status" -eq 0 ] && [ "$socket_errors" -eq 0 ] || fail "$lb: answers went wrong"
}
