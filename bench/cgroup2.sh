#!/usr/bin/env bash
# The cgroup v2 part of the benchmark, run by bench/run once the build is
# done: what one connection costs the responder's group as cgroup v2 counts
# it (memory.current, and memory.stat's sock for the kernel's socket
# buffers), which RSS cannot show. It boots a User-Mode Linux guest
# (tests/lib/guest_boot.sh) and runs tests/cgroup2/responder_in_group.py
# --per-connection there: the responder with its default flags in a group
# with memory.max 64 MiB, first 200 kept connections (one answered request
# each, as nginx leaves them), then 10 peers each pipelining 1 MiB of
# greeter requests and never reading. Writes a Markdown section to the file
# named by its argument.
#
#   BENCH_BUILD=build/serve     the build holding the responder
set -euo pipefail
cd "$(dirname "$0")/.."
output=$1
build=$(realpath "${BENCH_BUILD:-build/serve}")
responder=${BENCH_RESPONDER:-$build/fcgi-responder/fcgi-responder}
# The guest writes only here, which must lie outside the folders it lays
# tmpfs over (/tmp among them).
results=$build/bench-cgroup2
tcp_mem=$(tr -s '\t ' '  ' </proc/sys/net/ipv4/tcp_mem)

echo "== cgroup v2: memory per connection, in a User-Mode Linux guest" >&2
tests/lib/guest_boot.sh --seconds 240 "$results" tests/cgroup2/responder_in_group.py \
	--responder "$responder" --source "$PWD" --tcp-mem "$tcp_mem" --per-connection >&2
figure() {
	awk -v name="$1" '$1 == name {print $2; found = 1} END {if (!found) print "-"}' "$results/figures.txt"
}
{
	echo "## FastCGI: memory per connection in a cgroup v2 group"
	echo
	echo "What a connection costs the responder's cgroup as the kernel charges it under cgroup v2, kernel socket"
	echo "buffers included, which RSS and cgroup v1's \`memory.usage_in_bytes\` leave out."
	echo
	echo "- Guest: User-Mode Linux $(linux.uml --version 2>/dev/null | head -1 || echo "(version unknown)"), one CPU, 1 GiB, booted on $(nproc) host cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r)); the guest's \`net.ipv4.tcp_mem\` set to the host's ($tcp_mem pages), its own \`tcp_rmem\` $(figure guest_tcp_rmem) and \`tcp_wmem\` $(figure guest_tcp_wmem) (bytes: least, default, most)."
	echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), \`${BENCH_COMMAND:-bench/cgroup2.sh}\`, responder built from $(git rev-parse --short HEAD)."
	echo "- The responder: default flags, on loopback TCP, in a group with \`memory.max\` $(figure memory_max_mib) MiB: $(figure workers) worker(s), \`--max-params-memory\` $(figure max_params_memory), \`--max-connections\` $(figure max_connections). A figure per connection is the group's largest value while the peers were held, less its value at rest before them, over the peers' count; it is only given where the limit never bound (memory.events' \`max\` unchanged)."
	echo
	echo "| connections | memory.current per connection (KiB) | sock per connection (KiB) | group at most (MiB) | sock at most (MiB) |"
	echo "|---|---:|---:|---:|---:|"
	echo "| 200 kept, one answered request each | $(figure kept_200_kib_per_connection) | $(figure kept_200_sock_kib_per_connection) | $(figure kept_200_current_mib) | $(figure kept_200_sock_mib) |"
	echo "| 10 pipelining 1 MiB of greeter requests each, never reading | $(figure never_reading_10_kib_per_connection) | $(figure never_reading_10_sock_kib_per_connection) | $(figure never_reading_10_current_mib) | $(figure never_reading_10_sock_mib) |"
} >"$output"
