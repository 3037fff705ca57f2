# shellcheck shell=bash disable=SC2154
# Shell functions the FastCGI benchmark and the soak share, sourced by
# bench/fastcgi.sh and bench/soak.sh: finding a process's descendants and
# their memory, free ports, waiting for a server, and stopping every server
# started. start_staging sets up `work` and `pids`; the caller adds the pids
# of the servers it starts to `pids`.

# Sets up `work`, a scratch folder removed at exit with every server in
# `pids` stopped, and `user`, the account servers drop to when run as root
# (www-data, which must reach the files and sockets in `work`).
start_staging() {
	work=$(mktemp -d)
	pids=()
	trap stop_all EXIT
	chmod 755 "$work"
	user=
	if [ "$(id -u)" -eq 0 ]; then
		user=www-data
	fi
}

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

# Stops every server in `pids` and the processes they started (fcgiwrap
# leaves its children running when it stops), then removes `work`.
stop_all() {
	local pid all=()
	for pid in "${pids[@]}"; do
		mapfile -t -O "${#all[@]}" all < <(descendants "$pid")
	done
	for pid in "${all[@]}"; do
		kill -TERM "$pid" 2>/dev/null || true
	done
	sleep 0.5
	for pid in "${all[@]}"; do
		kill -KILL "$pid" 2>/dev/null || true
	done
	rm -rf "$work"
}

free_port() {
	local port=$((20000 + RANDOM % 20000))
	while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
		port=$((20000 + RANDOM % 20000))
	done
	echo "$port"
}

# Waits until a Unix socket path or a 127.0.0.1 port accepts a connection.
wait_for() {
	local address=$1 pid=$2 _
	for _ in $(seq 200); do
		kill -0 "$pid" 2>/dev/null || {
			echo "${0##*/}: the server for $address exited" >&2
			return 1
		}
		if [[ $address == /* ]]; then
			[ -S "$address" ] && python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
				"$address" 2>/dev/null && return 0
		else
			(exec 3<>"/dev/tcp/127.0.0.1/$address") 2>/dev/null && return 0
		fi
		sleep 0.05
	done
	echo "${0##*/}: nothing listens on $address" >&2
	return 1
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
	/usr/sbin/nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" -g 'daemon off;' \
		>"$work/nginx.log" 2>&1 &
	nginx_pid=$!
	pids+=("$nginx_pid")
	disown "$nginx_pid"
}
