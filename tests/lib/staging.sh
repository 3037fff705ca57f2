# shellcheck shell=bash disable=SC2034
# Staging servers on loopback, for the tests and benchmark runs that start
# their own: start_staging sets up `work`, a scratch folder that goes at
# exit with every server started; free_port finds a port; start_staged
# starts a server in a process group of its own; wait_for waits until it
# takes connections. `staging_root` is the top of the source tree.

staging_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# The process groups start_staged started, each by its leader's pid.
staged=()

# `work` is readable by all: servers that drop to another account read
# their files and sockets there.
start_staging() {
	work=$(mktemp -d)
	chmod 755 "$work"
	trap stop_staging EXIT
}

# SIGTERM to every group started, SIGKILL to what is left half a second
# later, so that nothing a server started outlives the run.
stop_staging() {
	local group
	if [ ${#staged[@]} -gt 0 ]; then
		for group in "${staged[@]}"; do
			kill -TERM -- "-$group" 2>/dev/null || true
		done
		sleep 0.5
		for group in "${staged[@]}"; do
			kill -KILL -- "-$group" 2>/dev/null || true
		done
	fi
	rm -rf "$work"
}

# A random port outside the range the kernel takes the local ports of
# outgoing connections from: a port in that range can be held by a client's
# connection, or by its TIME_WAIT for a minute after, which no connect sees
# and which a server cannot bind over.
random_port() {
	local low high first=10000 span
	read -r low high </proc/sys/net/ipv4/ip_local_port_range
	span=$((low - first))
	# Too few below the range: above it instead.
	[ "$span" -gt 1000 ] || { first=$((high + 1)) span=$((65536 - high - 1)); }
	[ "$span" -gt 0 ] || { echo "${0##*/}: no port outside $low-$high" >&2; return 1; }
	echo $((first + RANDOM % span))
}

# A loopback port nothing answers on.
free_port() {
	local port
	port=$(random_port)
	while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
		port=$(random_port)
	done
	echo "$port"
}

# start_staged COMMAND [ARG...]: runs COMMAND in the background as the
# leader of a process group of its own and sets `staged_pid` to its pid,
# which stays this shell's child to wait for.
start_staged() {
	setsid "$@" &
	staged_pid=$!
	staged+=("$staged_pid")
}

# wait_for ADDRESS PID: waits until a Unix socket path or a 127.0.0.1 port
# accepts a connection, failing when the server PID exits first.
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
