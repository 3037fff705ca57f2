# shellcheck shell=bash disable=SC2034,SC2154
# What the benchmark's runs add to tests/lib/staging.sh, sourced by
# bench/cgi.sh, bench/fastcgi.sh and bench/soak.sh from the top of the
# tree: the account servers drop to, a process tree's memory, nginx from a
# config in `work`, and wrk runs whose figures add up over rounds.
# shellcheck source-path=SCRIPTDIR source=../tests/lib/staging.sh
. tests/lib/staging.sh

# The account servers drop to when run as root: www-data, which must reach
# the files and sockets in `work`.
user=
if [ "$(id -u)" -eq 0 ]; then
	user=www-data
fi

# A command prefix that runs its command with room for many connections:
# the descriptor limit raised to 65536, or as far as the hard limit lets it.
# shellcheck disable=SC2016 # expanded by the bash it starts
many_descriptors=(bash -c 'ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; exec "$@"' many-descriptors)

# A process and all its descendants, one pid a line.
descendants() {
	local child
	echo "$1"
	for child in $(ps -o pid= --ppid "$1"); do
		descendants "$child"
	done
}

# The resident memory of a process and all its descendants, in KiB.
tree_rss() {
	local total=0 pid rss
	for pid in $(descendants "$1"); do
		rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
		total=$((total + ${rss:-0}))
	done
	echo "$total"
}

# The start of an nginx config for a server run from `work` with WORKERS
# worker processes (as `user`, when set): everything up to the inside of
# the http block, whose closing brace the caller writes.
nginx_head() {
	echo "worker_processes $1;"
	echo "pid $work/nginx.pid;"
	echo "error_log $work/nginx-error.log;"
	[ -n "$user" ] && echo "user $user;"
	echo "events {"
	echo "	worker_connections 4096;"
	echo "}"
	echo "http {"
	echo "	access_log off;"
	local temp
	for temp in client_body proxy fastcgi uwsgi scgi; do
		echo "	${temp}_temp_path $work/$temp;"
	done
}

# Starts nginx in the background from `work`/nginx.conf and sets
# `nginx_pid`; it is stopped with the others at exit, so the shell need not
# report how it ended.
start_nginx() {
	start_staged /usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' \
		>"$work/nginx.log" 2>&1
	nginx_pid=$staged_pid
	disown "$nginx_pid"
}

# Each endpoint's wrk figures, by the caller's key: requests/s, mean latency
# and p50 (ms) averaged over the rounds, p99 (ms) the worst round's, and the
# failures and each kind of them summed.
declare -A rps=() latency=() p50=() p99=() failures=() socket_errors=() timeouts=() non2xx=() wrong=()

# measure KEY ROUNDS URL [ARGUMENT...]: one round of wrk with
# `wrk_options`, every answer checked by tests/lib/check_response.lua with
# the ARGUMENTs, added to KEY's figures. Sets the round's own figures,
# measured_rps, measured_p99 and measured_failures, for progress lines.
measure() {
	local key=$1 rounds=$2 url=$3 result measured_latency measured_p50 measured_socket_errors \
		measured_timeouts measured_non2xx measured_wrong
	shift 3
	result=$(wrk "${wrk_options[@]}" --script tests/lib/check_response.lua "$url" -- report=result "$@" |
		awk '$1 == "result"') || true
	[ -n "$result" ] || {
		echo "${0##*/}: wrk gave no result for $key" >&2
		exit 1
	}
	read -r _ measured_rps measured_latency measured_p99 measured_failures measured_p50 measured_socket_errors \
		measured_timeouts measured_non2xx measured_wrong <<<"$result"
	rps[$key]=$(awk -v a="${rps[$key]:-0}" -v b="$measured_rps" -v n="$rounds" 'BEGIN {print a + b / n}')
	latency[$key]=$(awk -v a="${latency[$key]:-0}" -v b="$measured_latency" -v n="$rounds" 'BEGIN {print a + b / n}')
	p50[$key]=$(awk -v a="${p50[$key]:-0}" -v b="$measured_p50" -v n="$rounds" 'BEGIN {print a + b / n}')
	p99[$key]=$(awk -v a="${p99[$key]:-0}" -v b="$measured_p99" 'BEGIN {print (b > a ? b : a)}')
	failures[$key]=$((${failures[$key]:-0} + measured_failures))
	socket_errors[$key]=$((${socket_errors[$key]:-0} + measured_socket_errors))
	timeouts[$key]=$((${timeouts[$key]:-0} + measured_timeouts))
	non2xx[$key]=$((${non2xx[$key]:-0} + measured_non2xx))
	wrong[$key]=$((${wrong[$key]:-0} + measured_wrong))
}
