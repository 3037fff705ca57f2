#!/usr/bin/env bash
# The CGI part of the benchmark, run by bench/run once the build is done:
# what one request costs each program, against the floor (a static PIE
# program that only writes the header) and the alternatives: the same
# programs without their seccomp filter, the same programs linked
# dynamically, a shell CGI and a Python CGI doing the same arithmetic. Writes a Markdown section to the file named by its argument;
# progress goes to standard error.
#
#   BENCH_SPAWNS=1000     starts per timed run of a compiled program
#   BENCH_ROUNDS=5        rounds; each round times every program, in a
#                         rotated order, so slow drift hits all alike
#   BENCH_RUNS=3          hyperfine runs per program per round (after a warm-up)
#   BENCH_WRK_SECONDS=3   wrk duration per endpoint and round through ./serve
#   BENCH_WRK_ROUNDS=3    rounds of wrk runs, in rotated order
#   BENCH_MEMORY_RUNS=21  runs per program for the median peak memory
#   BENCH_INTERLEAVED=2×BENCH_SPAWNS  starts of each compiled program, one
#                         of each in turn, for the median wall and CPU time
#                         of a start
# Page faults and task-clock per start are counted by `perf stat` over the
# same starts, in rounds of their own (BENCH_ROUNDS, rotated the same way).
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:?usage: bench/cgi.sh OUTPUT}
spawns=${BENCH_SPAWNS:-1000}
rounds=${BENCH_ROUNDS:-5}
runs=${BENCH_RUNS:-3}
wrk_seconds=${BENCH_WRK_SECONDS:-3}
# An endpoint's wrk run through ./serve in a round (measure in bench/staging.sh).
wrk_options=(--threads 2 --connections 8 --duration "${wrk_seconds}s" --timeout 5s)
wrk_rounds=${BENCH_WRK_ROUNDS:-3}
memory_runs=${BENCH_MEMORY_RUNS:-21}
interleaved=${BENCH_INTERLEAVED:-$(( spawns * 2 ))}

build=build/serve
# shellcheck source-path=SCRIPTDIR source=staging.sh
. bench/staging.sh
# shellcheck source-path=SCRIPTDIR source=../tests/lib/serve.sh
. tests/lib/serve.sh
start_staging
printf '3+4' >"$work/body"
# Scripts start far slower; fewer starts keep their share of the time sane.
script_spawns=$(( spawns / 20 > 2 ? spawns / 20 : 2 ))

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# name | program | spawns | environment
programs=()
source bench/cgi_programs.sh
for entry in "${cgi_programs[@]}"; do
	IFS='|' read -r name path environment <<<"$entry"
	programs+=("$name|$build/$path|$spawns|$environment")
done
# The same requests to the programs without their confinement, for what it
# costs, then the dynamically linked twins (unconfined too) and the scripts.
for entry in "${cgi_programs[@]:1}"; do
	IFS='|' read -r name path environment <<<"$entry"
	programs+=("$name, unconfined|$build/${path/cgi-bin/cgi-bin-unconfined}|$spawns|$environment")
done
programs+=(
	"greeter, dynamic|$build/cgi-bin-dynamic/greeter|$spawns|QUERY_STRING="
	"querycalc, dynamic|$build/cgi-bin-dynamic/querycalc|$spawns|QUERY_STRING=3+4"
	"formcalc, dynamic|$build/cgi-bin-dynamic/formcalc|$spawns|CONTENT_LENGTH=3 REQUEST_METHOD=POST"
	"shell script|bench/calc.sh|$script_spawns|QUERY_STRING=3+4"
)
[ -x /usr/bin/python3 ] && programs+=("Python script|bench/calc.py|$script_spawns|QUERY_STRING=3+4")
# How a program file sits in the page cache changes what a start costs: a
# file fresh from the linker is cached in small pieces, a copied or
# installed one in large ones, of which the kernel maps more at each fault
# (here 3 faults fewer per start, and a tenth less time). Every compiled
# program runs from a fresh copy, so that all stand on the same footing,
# the one an installed package gives.
mkdir -p "$work/programs"
for i in "${!programs[@]}"; do
	IFS='|' read -r name program count environment <<<"${programs[$i]}"
	if head -c 4 "$program" | grep -q ELF; then
		copy=$work/programs/$i-$(basename "$program")
		cp "$program" "$copy"
		programs[i]="$name|$copy|$count|$environment"
	fi
done

declare -A exec_total exec_count median median_cpu memory faults clock counted mapped
names=()
commands=()
for entry in "${programs[@]}"; do
	IFS='|' read -r name program count environment <<<"$entry"
	names+=("$name")
	# Every program gets the same PATH, as a server would hand it.
	commands+=("$build/bench/spawn_loop $count $work/body $program PATH=/usr/bin:/bin $environment")
	exec_total[$name]=0
	exec_count[$name]=0
	faults[$name]=0
	clock[$name]=0
	counted[$name]=0
done

echo "== exec cost: $rounds rounds of ${#programs[@]} programs, $runs runs each" >&2
for round in $(seq "$rounds"); do
	# Rotate the order each round.
	order=()
	for i in "${!commands[@]}"; do
		order+=("${commands[$(( (i + round) % ${#commands[@]} ))]}")
	done
	hyperfine --shell=none --warmup 1 --runs "$runs" --style none \
		--export-csv "$work/round.csv" "${order[@]}" >/dev/null 2>&1
	while IFS=, read -r command mean _; do
		[ "$command" = command ] && continue
		for i in "${!commands[@]}"; do
			if [ "${commands[$i]}" = "$command" ]; then
				name=${names[$i]}
				count=$(awk '{print $2}' <<<"$command")
				exec_total[$name]=$(awk -v a="${exec_total[$name]}" -v m="$mean" -v n="$count" 'BEGIN {printf "%.9f", a + m / n}')
				exec_count[$name]=$(( exec_count[$name] + 1 ))
			fi
		done
	done <"$work/round.csv"
done

echo "== exec, interleaved: $interleaved starts of each compiled program, in turns" >&2
interleave_arguments=()
interleaved_names=()
for entry in "${programs[@]}"; do
	IFS='|' read -r name program _ environment <<<"$entry"
	[[ $program == "$work/programs/"* ]] || continue
	interleaved_names+=("$name")
	# shellcheck disable=SC2206
	interleave_arguments+=(-- "$program" PATH=/usr/bin:/bin $environment)
done
medians=$("$build/bench/interleave" "$interleaved" "$work/body" "${interleave_arguments[@]:1}")
mapfile -t median_list <<<"$medians"
for i in "${!interleaved_names[@]}"; do
	read -r "median[${interleaved_names[$i]}]" "median_cpu[${interleaved_names[$i]}]" <<<"${median_list[$i]}"
done

echo "== page faults and task-clock: $rounds rounds of perf stat, rotated" >&2
perf_available=1
perf stat -e page-faults true >/dev/null 2>&1 || perf_available=0
for round in $(seq "$rounds"); do
	[ "$perf_available" -eq 1 ] || break
	for i in "${!programs[@]}"; do
		IFS='|' read -r name program count environment <<<"${programs[$(( (i + round) % ${#programs[@]} ))]}"
		# shellcheck disable=SC2086
		measured=$(bench/exec_counts.sh "$build/bench/spawn_loop" "$count" "$work/body" "$program" \
			PATH=/usr/bin:/bin $environment)
		read -r measured_faults measured_clock <<<"$measured"
		faults[$name]=$(awk -v a="${faults[$name]}" -v b="$measured_faults" 'BEGIN {print a + b}')
		clock[$name]=$(awk -v a="${clock[$name]}" -v b="$measured_clock" 'BEGIN {print a + b}')
		counted[$name]=$(( counted[$name] + 1 ))
	done
done

# What exec and the dynamic loader map of a program: the loadable segments,
# whole pages, of its file and of the shared libraries it links. A script's
# row is its interpreter's business, so it has none.
segments_kib() {
	local type start memory_size total=0
	while read -r type _ start _ _ memory_size _; do
		[ "$type" = LOAD ] || continue
		total=$(( total + ((start + memory_size + 4095) / 4096 - start / 4096) * 4 ))
	done < <(readelf -lW "$1")
	echo "$total"
}
mapped_kib() {
	local total library
	head -c 4 "$1" | grep -q ELF || { echo 0; return; }
	total=$(segments_kib "$1")
	if readelf -lW "$1" | grep -q INTERP; then
		for library in $(ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
			total=$(( total + $(segments_kib "$library") ))
		done
	fi
	echo "$total"
}
for entry in "${programs[@]}"; do
	IFS='|' read -r name program _ <<<"$entry"
	mapped[$name]=$(mapped_kib "$program")
done

echo "== peak memory: median of $memory_runs runs each, programs alternated" >&2
# Resident memory counts the file pages the kernel maps around each fault,
# so it too depends on the fresh copies above.
mkdir -p "$work/memory"
for run in $(seq "$memory_runs"); do
	for i in "${!programs[@]}"; do
		IFS='|' read -r name program _ environment <<<"${programs[$i]}"
		# shellcheck disable=SC2086
		env -i PATH=/usr/bin:/bin $environment /usr/bin/time -f '%M' "$program" <"$work/body" 2>&1 >/dev/null |
			tail -1 >>"$work/memory/$i.kib"
	done
done
for i in "${!programs[@]}"; do
	memory[${names[$i]}]=$(sort -n "$work/memory/$i.kib" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
done

echo "== through lighttpd: wrk, 8 connections, $wrk_rounds rounds of ${wrk_seconds}s per endpoint" >&2
cp "$build/bench/cgi-bin/floor" "$work/floor"
extra="$work/floor:floor bench/calc.sh:calc-sh"
for program in greeter querycalc formcalc; do
	extra+=" $build/cgi-bin-unconfined/$program:$program-unconfined"
	extra+=" $build/cgi-bin-dynamic/$program:$program-dynamic"
done
[ -x /usr/bin/python3 ] && extra+=" bench/calc.py:calc-py"
SERVE_EXTRA_PROGRAMS=$extra start_serve
declare -A endpoints=(
	[floor]="/cgi-bin/floor"
	[greeter]="/cgi-bin/greeter"
	[querycalc]="/cgi-bin/querycalc?3+4"
	[formcalc]="/cgi-bin/formcalc POST"
	["greeter, unconfined"]="/cgi-bin/greeter-unconfined"
	["querycalc, unconfined"]="/cgi-bin/querycalc-unconfined?3+4"
	["formcalc, unconfined"]="/cgi-bin/formcalc-unconfined POST"
	["greeter, POST"]="/cgi-bin/greeter POST"
	["querycalc, POST"]="/cgi-bin/querycalc?3+4 POST"
	["formcalc, GET"]="/cgi-bin/formcalc"
	["greeter, POST, unconfined"]="/cgi-bin/greeter-unconfined POST"
	["querycalc, POST, unconfined"]="/cgi-bin/querycalc-unconfined?3+4 POST"
	["formcalc, GET, unconfined"]="/cgi-bin/formcalc-unconfined"
	["greeter, dynamic"]="/cgi-bin/greeter-dynamic"
	["querycalc, dynamic"]="/cgi-bin/querycalc-dynamic?3+4"
	["formcalc, dynamic"]="/cgi-bin/formcalc-dynamic POST"
	["shell script"]="/cgi-bin/calc-sh?3+4"
	["Python script"]="/cgi-bin/calc-py?3+4"
)
# Rounds in rotated order, like the exec timing, so drift in the machine's
# speed does not favour whichever endpoint runs first.
for round in $(seq "$wrk_rounds"); do
	for i in "${!names[@]}"; do
		name=${names[$(( (i + round) % ${#names[@]} ))]}
		read -r path method <<<"${endpoints[$name]}"
		post=()
		[ "${method:-}" = POST ] && post=("body=$work/body")
		measure "$name" "$wrk_rounds" "$base$path" "${post[@]}"
	done
done
stop_serve || true

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
floor_exec=$(awk -v t="${exec_total[floor]}" -v c="${exec_count[floor]}" 'BEGIN {print t / c}')
{
	echo "## CGI: a process per request"
	echo
	echo "What one request costs each program, against the floor: a static-PIE C"
	echo "program with the same hardening that writes only the 24 header bytes with"
	echo "one write. Ratios are to the floor; lower is better for time and memory,"
	echo "higher for requests per second. Each program answers a GET and a POST with"
	echo "a 3-byte body. The unconfined rows are the same static programs built"
	echo "without the seccomp confinement each enters before it parses its request:"
	echo "the difference from a program's own row is what its confinement costs"
	echo "(set side by side in the last table). The dynamically linked twins are"
	echo "unconfined too."
	echo
	echo "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)"
	echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), \`${BENCH_COMMAND:-bench/cgi.sh}\`; load average $load_before before the run, $load_after after it."
	echo "- Exec: \`spawn_loop\` starts a program $spawns times in a row ($script_spawns for the scripts) with posix_spawn, timed by hyperfine; $rounds rounds in rotated order, $runs runs each after a warm-up. The exec ratio is of the mean over all runs. Every compiled program runs from a fresh copy of its file, the way an installed package sits in the page cache."
	echo "- Median start: \`bench/interleave\` starts each compiled program $interleaved times, one start of each in turn in a new random order each time, and takes the median wall time of a start and its wait; every program meets the same load and follows every other alike, and the median leaves out the starts other work delayed, so of the time figures this one moves least with the machine's load."
	echo "- Through lighttpd: \`./serve\` on loopback, wrk with 2 threads and 8 connections, $wrk_rounds rounds of ${wrk_seconds} s per endpoint in rotated order; requests/s and mean latency are averaged over the rounds, p99 is the worst round's."
	echo "- Memory: peak resident set of one run, from \`/usr/bin/time -f %M\`, the median of $memory_runs runs. It is mostly the program file's pages that the kernel maps around each page fault, so it follows the size of the linked code."
	echo
	echo "| program | exec (µs) | exec ratio | median start (µs) | median-start ratio | requests/s | rps ratio | mean latency (ms) | p99 latency (ms) | failed requests | peak memory (KiB) | memory ratio |"
	echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
	for name in "${names[@]}"; do
		awk -v name="$name" -v t="${exec_total[$name]}" -v c="${exec_count[$name]}" -v floor="$floor_exec" \
			-v median="${median[$name]:-0}" -v floor_median="${median[floor]:-0}" \
			-v rps="${rps[$name]:-0}" -v floor_rps="${rps[floor]:-0}" -v lat="${latency[$name]:-0}" \
			-v p99="${p99[$name]:-0}" -v failed="${failures[$name]:-?}" \
			-v mem="${memory[$name]}" -v floor_mem="${memory[floor]}" 'BEGIN {
			per_exec = t / c
			started = median > 0 ? sprintf("%.0f | %.3f", median, median / floor_median) : "- | -"
			printf "| %s | %.0f | %.3f | %s | %.0f | %.3f | %.2f | %.2f | %s | %d | %.3f |\n", name, per_exec * 1e6, per_exec / floor,
				started, rps, (floor_rps > 0 ? rps / floor_rps : 0), lat, p99, failed, mem, mem / floor_mem
		}'
	done
	echo
	echo "### Figures that do not drift with the machine's load"
	echo
	if [ "$perf_available" -eq 1 ]; then
		echo "Counted by the kernel for the same starts, with \`perf stat -e page-faults,task-clock\` over \`spawn_loop\`, less what \`spawn_loop\` costs with no start at all; $rounds rounds in rotated order, averaged. The mapped size is what exec and the dynamic loader map: the loadable segments, whole pages, of the program file and of any shared library it links; a script's row has none of its own."
	else
		echo "perf events are not available on this machine (\`perf stat -e page-faults true\` fails), so only the mapped size is shown: the loadable segments, whole pages, of the program file and of any shared library it links; a script's row has none of its own."
	fi
	echo
	echo "For a small change to a program, trust these first. A page fault is exact: the"
	echo "same start faults the same pages however busy the machine is, and the count"
	echo "moves only with the address-space layout each start draws, which the average"
	echo "over thousands of starts settles to a hundredth. Every fault costs the kernel a"
	echo "trap and a page-table update, and a fault on the program's code maps up to 16"
	echo "pages around it, so one fault more per start shows in the time too. Task-clock is"
	echo "the CPU time the starts took, exec and exit included: time spent waiting for a"
	echo "core does not count, but other work on the machine still slows its caches, so a"
	echo "few per cent of noise remain. The time figures above are what a user waits for,"
	echo "but on a shared machine they move by more than a small change does: of them the"
	echo "median start moves least, the mean exec and the lighttpd rates most; compare"
	echo "them only between rows of one run. A tested bound holds page faults"
	echo "(\`bench.page_faults_near_the_floor\`: at most 3 over the floor, from fresh"
	echo "copies as here); no test holds a time. The calculators' two faults over the"
	echo "floor are the code of glibc's sscanf and printf, which read and write their"
	echo "numbers; the greeter, which calls neither, starts as the floor does."
	echo
	echo "| program | page faults per start | page-fault ratio | task-clock per start (µs) | task-clock ratio | mapped size (KiB) | mapped-size ratio |"
	echo "|---|---:|---:|---:|---:|---:|---:|"
	for name in "${names[@]}"; do
		awk -v name="$name" -v available="$perf_available" -v n="${counted[$name]}" \
			-v f="${faults[$name]}" -v floor_f="${faults[floor]}" -v c="${clock[$name]}" -v floor_c="${clock[floor]}" \
			-v mapped="${mapped[$name]}" -v floor_mapped="${mapped[floor]}" 'BEGIN {
			if (available == 1 && n > 0)
				counts = sprintf("%.2f | %.3f | %.0f | %.3f", f / n, f / floor_f, c / n * 1000, c / floor_c)
			else
				counts = "- | - | - | -"
			size = mapped > 0 ? sprintf("%d | %.3f", mapped, mapped / floor_mapped) : "- | -"
			printf "| %s | %s | %s |\n", name, counts, size
		}'
	done
	echo
	echo "### What the confinement costs"
	echo
	echo "Each request's CPU time per start, confined (strict mode) against its"
	echo "unconfined twin, from the same interleaved starts as the median start above"
	echo "(the median of the CPU time, user and system, \`wait4\` gives for each started"
	echo "process: its exec, the program and its exit, but not the spawn and wait around"
	echo "it), and from the task-clock and page faults of the \`perf stat\` rounds. The"
	echo "floor's CPU time for scale: $(awk -v c="${median_cpu[floor]:-0}" 'BEGIN {printf "%.0f", c}') µs per start. Two copies of one program differ"
	echo "by a few per cent in either time figure on a busy machine; the page faults do"
	echo "not."
	echo
	echo "| request | median CPU confined (µs) | unconfined (µs) | CPU ratio | task-clock ratio | page faults confined | unconfined |"
	echo "|---|---:|---:|---:|---:|---:|---:|"
	for entry in "${cgi_programs[@]:1}"; do
		IFS='|' read -r name _ <<<"$entry"
		twin="$name, unconfined"
		awk -v name="$name" -v cpu="${median_cpu[$name]:-0}" -v twin_cpu="${median_cpu[$twin]:-0}" \
			-v available="$perf_available" -v n="${counted[$name]}" -v twin_n="${counted[$twin]}" \
			-v c="${clock[$name]}" -v twin_c="${clock[$twin]}" -v f="${faults[$name]}" -v twin_f="${faults[$twin]}" 'BEGIN {
			cpus = twin_cpu > 0 ? sprintf("%.0f | %.0f | %.3f", cpu, twin_cpu, cpu / twin_cpu) : "- | - | -"
			if (available == 1 && n > 0 && twin_n > 0)
				counts = sprintf("%.3f | %.2f | %.2f", (c / n) / (twin_c / twin_n), f / n, twin_f / twin_n)
			else
				counts = "- | - | -"
			printf "| %s | %s | %s |\n", name, cpus, counts
		}'
	done
} >"$output"
