#!/usr/bin/env bash
# exec_counts.sh SPAWN_LOOP COUNT INPUT PROGRAM [NAME=VALUE...]
# What one start of PROGRAM costs, from the kernel's own counters: prints
# the page faults and the task-clock (ms) per start, counted by `perf stat`
# over COUNT starts by spawn_loop (same arguments as spawn_loop's), less
# what spawn_loop itself costs with no start at all. Page faults are exact
# and do not depend on the machine's load; task-clock is CPU time, which
# waiting for a core does not add to. Exits 77 when perf events are not
# available here.
set -euo pipefail
loop=$1
count=$2
shift 2
work=$(mktemp)
trap 'rm -f "$work"' EXIT

# Prints "page-faults task-clock" for spawn_loop with the given count.
counters() {
	perf stat -x, -o "$work" -e page-faults,task-clock -- "$loop" "$1" "${@:2}" >/dev/null || return 1
	awk -F, '$3 == "page-faults" { faults = $1 } $3 == "task-clock" { clock = $1 }
		END { if (faults == "" || clock == "" || faults ~ /not/) exit 1; print faults, clock }' "$work"
}

perf stat -e page-faults true >/dev/null 2>&1 || exit 77
measured=$(counters "$count" "$@")
base=$(counters 0 "$@")
read -r faults clock <<<"$measured"
read -r base_faults base_clock <<<"$base"
awk -v f="$faults" -v c="$clock" -v bf="$base_faults" -v bc="$base_clock" -v n="$count" \
	'BEGIN { printf "%.3f %.6f\n", (f - bf) / n, (c - bc) / n }'
