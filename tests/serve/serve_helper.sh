# Sourced by the tests that need ./serve running. start_serve [ARG...] runs it on a
# free port in a process group of its own and sets `base` to its URL;
# stop_serve sends the group SIGINT, as Ctrl-C in a terminal would.

serve_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
serve_log=$(mktemp)
serve_pid=
serve_port=

# A loopback port nothing answers on.
free_port() {
	local port=$((20000 + RANDOM % 20000))
	while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
		port=$((20000 + RANDOM % 20000))
	done
	echo "$port"
}

start_serve() {
	serve_port=$(free_port)
	PORT=$serve_port setsid "$serve_root/serve" "$@" >"$serve_log" 2>&1 &
	serve_pid=$!
	trap 'kill -KILL -- -$serve_pid 2>/dev/null || true; rm -f "$serve_log"' EXIT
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
	kill -INT -- -"$serve_pid"
	for _ in $(seq 100); do
		kill -0 "$serve_pid" 2>/dev/null || return 0
		sleep 0.1
	done
	return 1
}
