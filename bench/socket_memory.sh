#!/usr/bin/env bash
# The memory one FastCGI connection costs the responder's memory cgroup, as
# the group sees it: the responder runs alone in a cgroup v1 memory group
# with TCP accounting on (memory.kmem.tcp.limit_in_bytes set: that is what
# turns it on under v1), and bench/socket_memory_peers.py, outside the group,
# holds connections of each kind. Per connection: the group's charge
# (memory.usage_in_bytes: anonymous memory and kernel objects) and its
# socket buffers (memory.kmem.tcp.usage_in_bytes; cgroup v2 charges both to
# memory.current, the buffers as "sock" in memory.stat). Needs root and a
# cgroup v1 memory hierarchy; elsewhere the section says it could not
# measure. Writes a Markdown section to the file named by its argument.
#
#   BENCH_SOCKET_CONNECTIONS=200  connections of each kind
#   BENCH_BUILD=build/serve       the build holding the responder
#   BENCH_RESPONDER=$BENCH_BUILD/fcgi-responder/fcgi-responder
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:?usage: bench/socket_memory.sh OUTPUT}
count=${BENCH_SOCKET_CONNECTIONS:-200}
build=$(realpath "${BENCH_BUILD:-build/serve}")
responder=${BENCH_RESPONDER:-$build/fcgi-responder/fcgi-responder}
heading="## FastCGI: memory per connection, as the cgroup sees it"

own=$(awk -F: '$2 == "memory" {print $3}' /proc/self/cgroup)
mount=/sys/fs/cgroup/memory
if [ "$(id -u)" -ne 0 ] || [ -z "$own" ] || [ ! -e "$mount/memory.kmem.tcp.limit_in_bytes" ]; then
	printf '%s\n\nNot measured: needs root and a cgroup v1 memory hierarchy with TCP accounting (%s).\n' \
		"$heading" "$(uname -r)" >"$output"
	exit 0
fi
group=$mount${own%/}/fcgi-responder-bench-$$
work=$(mktemp -d)
responder_pid=
cleanup() {
	[ -z "$responder_pid" ] || { kill -TERM "$responder_pid" 2>/dev/null; wait "$responder_pid" 2>/dev/null || true; }
	for _ in $(seq 100); do rmdir "$group" 2>/dev/null && break; sleep 0.05; done
	rm -rf "$work"
}
trap cleanup EXIT
mkdir "$group"
echo $((1 << 30)) >"$group/memory.limit_in_bytes"
echo $((1 << 30)) >"$group/memory.kmem.tcp.limit_in_bytes"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# One worker with room for every connection, and the least parameter budget:
# what the figures are for is the connections.
sh -c 'echo $$ >"$1/cgroup.procs" && exec "$2" --listen "127.0.0.1:$3" --workers 1 --max-connections "$4" --max-params-memory 1048576' \
	join-group "$group" "$responder" "$port" $((count + 16)) \
	2>"$work/responder.log" &
responder_pid=$!
for _ in $(seq 100); do
	python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break
	sleep 0.1
done

charge() { cat "$group/memory.usage_in_bytes"; }
buffers() { cat "$group/memory.kmem.tcp.usage_in_bytes"; }
# Holds `count` connections of KIND and prints the group's charge and its
# socket buffers per connection, in bytes, over the charge before.
per_connection() {
	local before_charge before_buffers state
	sleep 1
	before_charge=$(charge)
	before_buffers=$(buffers)
	coproc peers (bench/socket_memory_peers.py "127.0.0.1:$port" "$count" "$1" 2>"$work/peers.log")
	read -r -t 120 state <&"${peers[0]}" || state=
	[ "$state" = held ] || { cat "$work/peers.log" >&2; exit 1; }
	sleep 1
	echo "$((($(charge) - before_charge) / count)) $((($(buffers) - before_buffers) / count))"
	echo >&"${peers[1]}"
	# shellcheck disable=SC2154 # set by coproc
	wait "$peers_PID" 2>/dev/null || true
}
echo "== FastCGI: memory per connection as the cgroup sees it ($count connections of each kind)" >&2
read -r kept_charge kept_buffers < <(per_connection kept)
read -r never_charge never_buffers < <(per_connection never-reading)
if [ -z "$kept_buffers" ] || [ -z "$never_buffers" ]; then
	echo "bench/socket_memory.sh: the peers did not hold their connections" >&2
	exit 1
fi
{
	echo "$heading"
	echo
	echo "\`fcgi-responder\` (1 worker) alone in a cgroup v1 memory group with TCP accounting on,"
	echo "Linux $(uname -r), $(nproc) cores; $count connections of each kind from outside the group,"
	echo "over loopback. \"Charge\" is memory.usage_in_bytes (anonymous memory and kernel objects),"
	echo "\"socket buffers\" memory.kmem.tcp.usage_in_bytes: cgroup v2 charges both to"
	echo "memory.current. Each is the growth while the connections are held, over their count."
	echo
	echo "| connection | charge | socket buffers | together |"
	echo "|---|---:|---:|---:|"
	echo "| kept, its one request answered | $((kept_charge / 1024)) KiB | $((kept_buffers / 1024)) KiB | $(((kept_charge + kept_buffers) / 1024)) KiB |"
	echo "| never reading, 1 MiB of kept greeter requests pipelined | $((never_charge / 1024)) KiB | $((never_buffers / 1024)) KiB | $(((never_charge + never_buffers) / 1024)) KiB |"
} >"$output"
