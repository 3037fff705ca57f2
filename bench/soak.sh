#!/usr/bin/env bash
# The soak, run by `bench/run --soak MINUTES` once the build is done:
# fcgi-responder (2 workers, default bounds, on TCP) behind nginx from
# deploy/nginx-fcgi-upstream.conf and deploy/nginx-fcgi.conf (kept upstream
# connections), under steady load for MINUTES while bench/soak.py sends
# each hostile peer in turn and samples the responder's processes. Draws
# RSS and requests/s over time with gnuplot into PNG and writes a Markdown
# section to OUTPUT that shows it. Progress goes to standard error. Exits 1
# when an answer was wrong, or the responder did not stop with status 0.
#
#   bench/soak.sh OUTPUT PNG MINUTES
#
#   SOAK_PHASE_SECONDS=15   how long each hostile phase holds, and the rest after it
#   SOAK_PEERS=100          never-reading pipelining peers (each makes the
#                           kernel hold about 5 MiB of socket buffers)
#   SOAK_STALLED=200        stalled 1 MiB parameter sets
#   SOAK_IDLE=1500          idle connections in the flood
#   SOAK_FRAGMENTS=150      stalled 64-127 KiB values per fragmenting round
#   SOAK_METRICS_PEERS=300  slow peers on the metrics port
#   BENCH_BUILD=build/serve the build holding the responder
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:?usage: bench/soak.sh OUTPUT PNG MINUTES}
png=${2:?usage: bench/soak.sh OUTPUT PNG MINUTES}
minutes=${3:?usage: bench/soak.sh OUTPUT PNG MINUTES}
phase_seconds=${SOAK_PHASE_SECONDS:-15}
peers=${SOAK_PEERS:-100}
stalled=${SOAK_STALLED:-200}
idle=${SOAK_IDLE:-1500}
fragments=${SOAK_FRAGMENTS:-150}
metrics_peers=${SOAK_METRICS_PEERS:-300}
# The budget given outright, the default where no cgroup memory limit
# lowers it, so that the bound drawn is the one in force: a worker's
# anonymous memory stays within 120 KiB + 1024 x 12 KiB + the budget.
params_memory=67108864
bound_kib=$((120 + 1024 * 12 + params_memory / 1024))
# The steady load's wrk connections, each waiting this long between requests.
connections=8
pace_ms=10
digits=300000
build=$(realpath "${BENCH_BUILD:-build/serve}")
responder=$build/fcgi-responder/fcgi-responder
workers=2
[ -x "$responder" ] || {
	echo "bench/soak.sh: $responder is missing" >&2
	exit 1
}

# shellcheck source-path=SCRIPTDIR source=staging.sh
. bench/staging.sh
start_staging
printf '7.000000' >"$work/expected"

port=$(free_port)
metrics_port=$(free_port)
while [ "$metrics_port" = "$port" ]; do
	metrics_port=$(free_port)
done
responder_options=(--listen "127.0.0.1:$port" --workers "$workers" --metrics-listen "127.0.0.1:$metrics_port"
	--max-params-memory "$params_memory")
[ -n "$user" ] && responder_options+=(--user "$user")
# Room for the idle flood beside the load; the responder raises its own
# descriptor limit as far as the hard limit lets it.
start_staged "${many_descriptors[@]}" "$responder" "${responder_options[@]}" 2>"$work/responder.log"
responder_pid=$staged_pid
wait_for "$port" "$responder_pid"

# nginx as deploy/ configures it, with the responder's address filled in.
http_port=$(free_port)
{
	nginx_head 2
	sed "s|unix:/run/fcgi-responder.sock|127.0.0.1:$port|" deploy/nginx-fcgi-upstream.conf
	echo "	server {"
	echo "		listen 127.0.0.1:$http_port;"
	cat deploy/nginx-fcgi.conf
	echo "	}"
	echo "}"
} >"$work/nginx.conf"
start_nginx
wait_for "$http_port" "$nginx_pid"
url="http://127.0.0.1:$http_port/cgi-bin/querycalc?3+4"
answer=$(curl -sS --max-time 10 "$url" 2>&1 || true)
[ "$answer" = 7.000000 ] || {
	echo "bench/soak.sh: nginx answered '$answer', not 7.000000" >&2
	cat "$work/nginx-error.log" "$work/responder.log" >&2
	exit 1
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== soak: $minutes minutes, phases of ${phase_seconds}s, through nginx on :$http_port to the responder on :$port" >&2
status=0
python3 bench/soak.py --responder "127.0.0.1:$port" --supervisor "$responder_pid" --workers "$workers" \
	--log "$work/responder.log" --url "$url" --expect "$work/expected" --bench "$PWD/bench" --out "$work" \
	--minutes "$minutes" --phase-seconds "$phase_seconds" --peers "$peers" --stalled "$stalled" \
	--idle "$idle" --connections "$connections" --pace-ms "$pace_ms" --digits "$digits" \
	--metrics "127.0.0.1:$metrics_port" --metrics-peers "$metrics_peers" --fragments "$fragments" \
	--bound-kib "$bound_kib" || status=$?
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

kill -TERM "$responder_pid"
stop_status=0
wait "$responder_pid" || stop_status=$?
[ "$stop_status" -eq 0 ] || {
	echo "bench/soak.sh: fcgi-responder exited with $stop_status on SIGTERM" >&2
	status=1
}

gnuplot "$work/plot.gp"
cp "$work/soak.png" "$png"
# The samples beside the plot, for a closer look.
for table in samples load phases; do
	cp "$work/$table.tsv" "${png%.png}-$table.tsv"
done

value() {
	awk -v name="$1" '$1 == name {print $2; found = 1} END {if (!found) print 0}' "$work/summary.txt"
}
mib() {
	awk -v kib="$1" 'BEGIN {printf "%.1f", kib / 1024}'
}
# What the log said, a line per kind, its pid prefix and numbers left out.
log_kinds=$(sed -e 's/^fcgi-responder\[[0-9]*\]: //' -e 's/^<[0-9]>//' -e 's/[0-9][0-9]*/N/g' "$work/responder.log" |
	sort | uniq -c | sort -rn | head -12)
{
	echo "## Soak: the responder over time under hostile peers"
	echo
	echo "\`bench/run --soak $minutes\`: \`fcgi-responder --workers $workers --max-params-memory $params_memory\` (the default"
	echo "without a cgroup memory limit) and its other bounds at their defaults, on TCP, with \`--metrics-listen\`, behind"
	echo "nginx from \`deploy/nginx-fcgi-upstream.conf\` and \`deploy/nginx-fcgi.conf\` (kept upstream connections)."
	echo "Steady load throughout: wrk through nginx, $connections connections each pacing $pace_ms ms between requests, in"
	echo "chunks of 3 s, every body checked; and one direct kept FastCGI connection asking every 100 ms, so"
	echo "that a cut kept connection counts as a lost answer instead of being retried by nginx. After a first"
	echo "rest of ${phase_seconds} s, the hostile phases take turns, each holding its peers for ${phase_seconds} s, then"
	echo "letting them go and resting ${phase_seconds} s (\`bench/soak.py\`):"
	echo
	echo "- long numbers: querycalc with numbers of $digits digits (decimal, negative, second operand,"
	echo "  long fraction, hexadecimal), one fresh connection every 0.2 s, each answer checked (\`inf\`, \`-1.000000\`, ...);"
	echo "- never-reading peers: $peers connections, receive buffer 4 KiB, that pipeline 2 MiB of kept greeter"
	echo "  requests (about 6 MiB of answers, more than the kernel buffers for one socket), as far as the"
	echo "  responder reads them, and never read;"
	echo "- stalled parameters: $stalled connections that each send 1 MiB of parameters and never end them;"
	echo "- garbage: connections sending 1 to 4096 random bytes, each of which must be closed;"
	echo "- idle flood: $idle connections that send nothing;"
	echo "- fragmenting values: rounds of $fragments connections that each send a QUERY_STRING of 64 to 127 KiB"
	echo "  and stall, each round's values longer than the last's, every other connection let go between rounds;"
	echo "- metrics slow peers: $metrics_peers connections to the metrics port, each sending a byte a second and"
	echo "  connecting again as soon as it is closed, while the metrics are scraped once a second."
	echo
	echo "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r); nginx $(/usr/sbin/nginx -v 2>&1 | sed 's|.*/||')."
	echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), \`${BENCH_COMMAND:-bench/soak.sh}\`, responder built from $(git log -1 --format='%h (%s)' 2>/dev/null | sed 's/|/-/g'); load average $load_before before, $load_after after."
	echo
	echo "![RSS of each responder process and requests/s over the soak, hostile phases shaded]($(basename "$png"))"
	echo
	echo "| figure | value |"
	echo "|---|---:|"
	echo "| answers through nginx (wrk) | $(value load_requests) |"
	echo "| mean requests/s through nginx | $(value mean_requests_per_second) |"
	echo "| answers on the direct kept connection | $(value direct_answers) |"
	echo "| **wrong answers** (all clients) | $(value wrong_answers) |"
	echo "| **lost answers**: wrk socket errors, time-outs and non-2xx | $(value load_errors) |"
	echo "| **lost answers** on the direct kept connection | $(value direct_lost) |"
	echo "| long-number requests sent / lost / wrong | $(value long_number_requests) / $(value long_number_lost) / $(value long_number_wrong) |"
	echo "| garbage connections / not closed within 10 s | $(value garbage_connections) / $(value garbage_not_closed) |"
	echo "| hostile connections refused at connect / closed by the responder while sending | $(value hostile_connect_failures) / $(value hostile_closed_by_responder) |"
	echo "| hostile bytes the responder had not read when their peers let go | $(value hostile_bytes_unsent) |"
	echo "| **worker deaths** (restarts in the log) | $(value worker_deaths) |"
	echo "| peak RSS of one worker | $(mib "$(value peak_worker_kib)") MiB |"
	echo "| peak anonymous memory of the worst worker / its documented bound | $(mib "$(value peak_worker_anon_kib)") / $(mib "$(value worker_bound_kib)") MiB |"
	echo "| peak RSS of the supervisor | $(mib "$(value peak_supervisor_kib)") MiB |"
	echo "| metrics scrapes under slow peers / failed / slowest | $(value metrics_scrapes) / $(value metrics_scrapes_failed) / $(value slowest_scrape_ms) ms |"
	echo "| slow peers' connections to the metrics port | $(value metrics_slow_connections) |"
	echo "| peak open descriptors, all processes | $(value peak_descriptors) |"
	echo "| exit status on SIGTERM at the end | $stop_status |"
	echo
	echo "Memory of the workers (RSS summed, MiB) around each phase: at rest before the first phase, the peak"
	echo "while the peers were held, and after the rest that followed. RSS counts what the C library keeps of"
	echo "the heap for reuse, so \"after its rest\" a little above \"at rest\" is memory held for the next"
	echo "requests, not a leak; a figure near the peak would mean the peers' memory outlived them."
	echo
	echo "| phase | from (s) | at rest | peak | after its rest | worker deaths |"
	echo "|---|---:|---:|---:|---:|---:|"
	awk -F'\t' '{printf "| %s | %.0f | %.1f | %.1f | %.1f | %d |\n", $1, $2, $4 / 1024, $5 / 1024, $6 / 1024, $7}' "$work/phases.tsv"
	echo
	echo "The responder's log, one row per kind of line (numbers shown as N):"
	echo
	echo '```'
	if [ -n "$log_kinds" ]; then
		echo "$log_kinds"
	else
		echo "(nothing)"
	fi
	echo '```'
} >"$output"
exit "$status"
