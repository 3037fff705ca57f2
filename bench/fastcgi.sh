#!/usr/bin/env bash
# The FastCGI part of the benchmark, run by bench/run once the build is done:
# nginx (2 workers) in front of fcgi-responder and of what users would run
# instead (PHP-FPM, a thread-per-connection libfcgi responder, fcgiwrap with
# the CGI programs), all giving querycalc's and formcalc's answers, next to a
# static file of the same bytes: nginx's own ceiling, and to the least a
# FastCGI responder can do (bench/minimal_responder.c): the responder's
# ceiling, with the system calls and CPU time per request of both, counted
# by the kernel's tracepoints (perf stat); and Caddy and h2o in
# front of the same responder, from their configs in deploy/. A third
# responder serves its metrics (--metrics-listen), scraped every second
# throughout, for the cost of the metrics beside the plain one. Every server
# runs at once; wrk drives one at a time, in rounds of rotated order. Then the
# responder's memory: at rest, under load, and holding many idle connections.
# Writes a Markdown section to the file named by its argument; progress goes
# to standard error.
#
#   BENCH_FCGI_SECONDS=5        wrk duration per endpoint and round
#   BENCH_FCGI_ROUNDS=3         rounds, each in a rotated order
#   BENCH_FCGI_CONNECTIONS=32   wrk connections
#   BENCH_FCGI_KEEPALIVE=16     idle upstream connections each nginx worker keeps
#   BENCH_IDLE_CONNECTIONS=10000  connections held open for the memory figure
#   BENCH_FCGI_ROWS="static unix-kept ..."  only these rows (by their prefix
#                               below; every server still starts)
#   BENCH_BUILD=build/serve     the build holding the programs
#   BENCH_RESPONDER=$BENCH_BUILD/fcgi-responder/fcgi-responder
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:?usage: bench/fastcgi.sh OUTPUT}
seconds=${BENCH_FCGI_SECONDS:-5}
connections=${BENCH_FCGI_CONNECTIONS:-32}
# An endpoint's wrk run in a round (measure in bench/staging.sh).
wrk_options=(--threads 2 --connections "$connections" --duration "${seconds}s" --timeout 2s)
rounds=${BENCH_FCGI_ROUNDS:-3}
keepalive=${BENCH_FCGI_KEEPALIVE:-16}
idle_connections=${BENCH_IDLE_CONNECTIONS:-10000}
build=$(realpath "${BENCH_BUILD:-build/serve}")
nginx_workers=2
workers=$(nproc)
responder=${BENCH_RESPONDER:-$build/fcgi-responder/fcgi-responder}
libfcgi=$build/bench/libfcgi_responder
minimal=$build/bench/minimal_responder
# Debian names the binary after the PHP version.
php_fpm=$(find /usr/sbin -name 'php-fpm*' 2>/dev/null | sort -V | tail -1)

for program in "$responder" "$libfcgi" "$minimal" "$php_fpm" /usr/sbin/nginx /usr/sbin/fcgiwrap /usr/bin/caddy /usr/bin/h2o; do
	[ -x "$program" ] || {
		echo "bench/fastcgi.sh: ${program:-php-fpm} is missing" >&2
		exit 1
	}
done

# shellcheck source-path=SCRIPTDIR source=staging.sh
. bench/staging.sh
start_staging

mkdir -p "$work/www/static"
printf '7.000000' >"$work/www/static/querycalc"
printf '7.000000' >"$work/www/static/formcalc"
cp bench/fcgi_calc.php "$work/www/calc.php"
chmod -R a+rX "$work/www"
printf '7.000000' >"$work/expected"
printf '3+4' >"$work/body"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "== FastCGI: starting fcgi-responder ($workers workers, Unix socket and TCP), PHP-FPM, libfcgi, fcgiwrap, nginx, Caddy, h2o" >&2
# The responder on TCP also holds the idle connections of the memory figure,
# so it may keep them open and gets the descriptors for them.
tcp_port=$(free_port)
responder_options=(--workers "$workers")
[ -n "$user" ] && responder_options+=(--user "$user")
start_staged "$responder" --listen "unix:$work/responder.sock" "${responder_options[@]}" \
	>"$work/responder-unix.log" 2>&1
responder_unix_pid=$staged_pid
metrics_port=$(free_port)
start_staged "$responder" --listen "unix:$work/responder-metrics.sock" --metrics-listen "127.0.0.1:$metrics_port" \
	"${responder_options[@]}" >"$work/responder-metrics.log" 2>&1
responder_metrics_pid=$staged_pid
# One worker only, for what fewer workers do when nginx and wrk share the cores.
one_options=(--workers 1)
[ -n "$user" ] && one_options+=(--user "$user")
start_staged "$responder" --listen "unix:$work/responder-one.sock" "${one_options[@]}" >"$work/responder-one.log" 2>&1
responder_one_pid=$staged_pid
start_staged "${many_descriptors[@]}" "$responder" --listen "127.0.0.1:$tcp_port" "${responder_options[@]}" \
	--max-connections $((idle_connections + 1024)) --idle-timeout 600 >"$work/responder-tcp.log" 2>&1
responder_tcp_pid=$staged_pid

# Sockets the comparison servers create follow the umask; nginx's workers
# must be able to connect to them.
umask_before=$(umask)
umask 0
start_staged "$libfcgi" "$work/libfcgi-few.sock" "$workers" >"$work/libfcgi-few.log" 2>&1
libfcgi_few_pid=$staged_pid
start_staged "$libfcgi" "$work/libfcgi-40.sock" 40 >"$work/libfcgi-40.log" 2>&1
libfcgi_40_pid=$staged_pid
start_staged /usr/sbin/fcgiwrap -c "$workers" -s "unix:$work/fcgiwrap.sock" >"$work/fcgiwrap.log" 2>&1
fcgiwrap_pid=$staged_pid
start_staged "$minimal" "$work/minimal.sock" "$workers" >"$work/minimal.log" 2>&1
minimal_pid=$staged_pid
umask "$umask_before"

# A pool for each way nginx connects, so idle kept connections, which hold a
# child each, cannot starve the other row.
{
	echo "[global]"
	echo "pid = $work/php-fpm.pid"
	echo "error_log = $work/php-fpm.log"
	echo "daemonize = no"
	for pool in php-kept php; do
		echo "[$pool]"
		echo "listen = $work/$pool.sock"
		[ -n "$user" ] && printf 'user = %s\nlisten.owner = %s\n' "$user" "$user"
		echo "pm = static"
		echo "pm.max_children = $workers"
	done
} >"$work/php-fpm.conf"
start_staged "$php_fpm" --nodaemonize --fpm-config "$work/php-fpm.conf" >>"$work/php-fpm.log" 2>&1
php_pid=$staged_pid

wait_for "$work/responder.sock" "$responder_unix_pid"
wait_for "$tcp_port" "$responder_tcp_pid"
wait_for "$work/responder-metrics.sock" "$responder_metrics_pid"
wait_for "$work/responder-one.sock" "$responder_one_pid"
wait_for "$metrics_port" "$responder_metrics_pid"
wait_for "$work/libfcgi-few.sock" "$libfcgi_few_pid"
wait_for "$work/libfcgi-40.sock" "$libfcgi_40_pid"
wait_for "$work/fcgiwrap.sock" "$fcgiwrap_pid"
wait_for "$work/minimal.sock" "$minimal_pid"
wait_for "$work/php-kept.sock" "$php_pid"
wait_for "$work/php.sock" "$php_pid"

port=$(free_port)
# One location per server; the ones with "kept" reuse upstream connections.
kept_upstream() {
	printf '\tupstream %s {\n\t\tserver %s;\n\t\tkeepalive %s;\n\t}\n' "$1" "$2" "$keepalive"
}
fastcgi_location() {
	local prefix=$1 pass=$2 kept=$3 extra=${4:-}
	printf '\t\tlocation /%s/ {\n\t\t\tfastcgi_pass %s;\n' "$prefix" "$pass"
	[ "$kept" = kept ] && printf '\t\t\tfastcgi_keep_conn on;\n'
	printf '\t\t\tinclude /etc/nginx/fastcgi_params;\n'
	[ -n "$extra" ] && printf '\t\t\t%s\n' "$extra"
	printf '\t\t}\n'
}
{
	nginx_head "$nginx_workers"
	kept_upstream responder_unix "unix:$work/responder.sock"
	kept_upstream responder_tcp "127.0.0.1:$tcp_port"
	kept_upstream responder_metrics "unix:$work/responder-metrics.sock"
	kept_upstream responder_one "unix:$work/responder-one.sock"
	kept_upstream php "unix:$work/php-kept.sock"
	kept_upstream libfcgi_few "unix:$work/libfcgi-few.sock"
	kept_upstream libfcgi_40 "unix:$work/libfcgi-40.sock"
	kept_upstream minimal "unix:$work/minimal.sock"
	echo "	server {"
	echo "		listen 127.0.0.1:$port;"
	echo "		root $work/www;"
	echo "		default_type text/html;"
	# nginx answers a POST to a file with 405; served as a GET instead, the
	# file is the ceiling for the form's answer too.
	echo "		location /static/ {"
	echo "			error_page 405 =200 \$uri;"
	echo "		}"
	fastcgi_location unix-kept responder_unix kept
	fastcgi_location metrics-kept responder_metrics kept
	fastcgi_location unix "unix:$work/responder.sock" new
	fastcgi_location one-kept responder_one kept
	fastcgi_location one "unix:$work/responder-one.sock" new
	fastcgi_location tcp-kept responder_tcp kept
	fastcgi_location tcp "127.0.0.1:$tcp_port" new
	fastcgi_location php-kept php kept "fastcgi_param SCRIPT_FILENAME $work/www/calc.php;"
	fastcgi_location php "unix:$work/php.sock" new "fastcgi_param SCRIPT_FILENAME $work/www/calc.php;"
	fastcgi_location libfcgi-few-kept libfcgi_few kept
	fastcgi_location libfcgi-40-kept libfcgi_40 kept
	fastcgi_location minimal-kept minimal kept
	fastcgi_location minimal "unix:$work/minimal.sock" new
	echo "		location ~ ^/fcgiwrap/(?<program>querycalc|formcalc)\$ {"
	echo "			fastcgi_pass unix:$work/fcgiwrap.sock;"
	echo "			include /etc/nginx/fastcgi_params;"
	echo "			fastcgi_param SCRIPT_FILENAME \"$build/cgi-bin/\$program\";"
	echo "		}"
	echo "	}"
	echo "}"
} >"$work/nginx.conf"
start_nginx
# The comparison servers stop by signal at the end, some only by SIGKILL
# (libfcgi's accept loop ignores SIGTERM); the shell need not report it.
disown "$libfcgi_few_pid" "$libfcgi_40_pid" "$fcgiwrap_pid" "$php_pid" "$minimal_pid"
wait_for "$port" "$nginx_pid"
base=http://127.0.0.1:$port

# Caddy and h2o from the configs users copy, with only the socket's path and
# the address filled in, in front of the Unix socket responder.
deployed() {
	sed -e "s|/run/fcgi-responder.sock|$work/responder.sock|" \
		-e "s|^:80 {|http://127.0.0.1:$2 {|" "deploy/$1"
}
caddy_port=$(free_port)
{
	printf '{\n\tadmin off\n\tauto_https off\n\tdefault_bind 127.0.0.1\n}\n'
	deployed Caddyfile "$caddy_port"
} >"$work/Caddyfile"
# Caddy keeps its state under HOME and the XDG folders.
HOME=$work XDG_CONFIG_HOME=$work/caddy-config XDG_DATA_HOME=$work/caddy-data \
	start_staged /usr/bin/caddy run --adapter caddyfile --config "$work/Caddyfile" >"$work/caddy.log" 2>&1
caddy_pid=$staged_pid
h2o_port=$(free_port)
deployed h2o.conf "$h2o_port" >"$work/h2o-paths.conf"
{
	[ -n "$user" ] && echo "user: $user"
	printf 'listen:\n  host: 127.0.0.1\n  port: %s\n' "$h2o_port"
	printf 'hosts:\n  default:\n    paths:\n      <<: !file %s\n' "$work/h2o-paths.conf"
} >"$work/h2o.conf"
start_staged /usr/bin/h2o -c "$work/h2o.conf" >"$work/h2o.log" 2>&1
h2o_pid=$staged_pid
disown "$caddy_pid" "$h2o_pid"
wait_for "$caddy_port" "$caddy_pid"
wait_for "$h2o_port" "$h2o_pid"

# Where wrk sends a server's requests for a page.
url_of() {
	case $1 in
	caddy) echo "http://127.0.0.1:$caddy_port/cgi-bin/$2" ;;
	h2o-kept) echo "http://127.0.0.1:$h2o_port/cgi-bin/$2" ;;
	*) echo "$base/$1/$2" ;;
	esac
}

# prefix | label
servers=(
	"static|nginx, static file (the ceiling)"
	"unix-kept|fcgi-responder, Unix socket, kept connections"
	"metrics-kept|fcgi-responder with --metrics-listen, scraped every second, Unix socket, kept connections"
	"unix|fcgi-responder, Unix socket, a connection per request"
	"one-kept|fcgi-responder with 1 worker, Unix socket, kept connections"
	"one|fcgi-responder with 1 worker, Unix socket, a connection per request"
	"tcp-kept|fcgi-responder, TCP, kept connections"
	"tcp|fcgi-responder, TCP, a connection per request"
	"php-kept|PHP-FPM ($workers children), kept connections"
	"php|PHP-FPM ($workers children), a connection per request"
	"libfcgi-few-kept|libfcgi, $workers threads, kept connections"
	"libfcgi-40-kept|libfcgi, 40 threads, kept connections"
	"fcgiwrap|fcgiwrap ($workers processes) + CGI programs, a connection per request"
	"caddy|Caddy in front of fcgi-responder, Unix socket, a connection per request (Caddy keeps none)"
	"h2o-kept|h2o in front of fcgi-responder, Unix socket, kept connections"
	"minimal-kept|minimal responder ($workers processes), Unix socket, kept connections (the responder's ceiling)"
	"minimal|minimal responder ($workers processes), Unix socket, a connection per request (the responder's ceiling)"
)
if [ -n "${BENCH_FCGI_ROWS:-}" ]; then
	chosen=()
	for entry in "${servers[@]}"; do
		[[ " $BENCH_FCGI_ROWS " == *" ${entry%%|*} "* ]] && chosen+=("$entry")
	done
	servers=("${chosen[@]}")
fi
pages=(querycalc formcalc)

# The process tree whose system calls and CPU time a row counts, by prefix:
# the server under test itself, not nginx or wrk.
counted_tree() {
	case $1 in
	unix-kept | unix) echo "$responder_unix_pid" ;;
	one-kept | one) echo "$responder_one_pid" ;;
	tcp-kept | tcp) echo "$responder_tcp_pid" ;;
	minimal-kept | minimal) echo "$minimal_pid" ;;
	esac
}
# Whether the kernel's tracepoints can be counted here (perf, and a kernel
# and permissions that allow raw_syscalls:sys_enter).
tracepoints=no
perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_accept4 -- true >/dev/null 2>&1 && tracepoints=yes
declare -A syscalls=() accepts=() cpu_ms=() requests=()

# Every server must give the exact answers before it is timed.
for entry in "${servers[@]}"; do
	prefix=${entry%%|*}
	for page in "${pages[@]}"; do
		post=()
		[ "$page" = formcalc ] && post=(--data-binary @"$work/body")
		answer=$(curl -sS --max-time 10 "${post[@]}" "$(url_of "$prefix" "$page")?3+4" 2>&1 || true)
		[ "$answer" = 7.000000 ] || {
			echo "bench/fastcgi.sh: /$prefix/$page answered '$answer', not 7.000000" >&2
			cat "$work"/*.log >&2
			exit 1
		}
	done
done

rss_rest=$(tree_rss "$responder_tcp_pid")
# Scraped as Prometheus would, every second from here to the end of the wrk
# runs; each scrape that is not a 200 with the request counts is a line.
(
	while :; do
		text=$(curl -sS --max-time 2 "http://127.0.0.1:$metrics_port/metrics" || true)
		if grep -q '^fcgi_responder_requests_total{' <<<"$text"; then
			echo ok
		else
			echo failed
			echo "bench/fastcgi.sh: a scrape of the metrics failed" >&2
		fi
		sleep 1
	done
) >"$work/scrapes" &
scraper=$!
rss_load=0
entries=()
for entry in "${servers[@]}"; do
	for page in "${pages[@]}"; do
		entries+=("${entry%%|*} $page")
	done
done

echo "== FastCGI: wrk, $connections connections, $rounds rounds of ${seconds}s per endpoint, rotated" >&2
for round in $(seq "$rounds"); do
	for i in "${!entries[@]}"; do
		key=${entries[$(((i + round) % ${#entries[@]}))]}
		read -r prefix page <<<"$key"
		arguments=("expect=$work/expected")
		url=$(url_of "$prefix" querycalc)?3+4
		if [ "$page" = formcalc ]; then
			url=$(url_of "$prefix" formcalc)
			arguments+=("body=$work/body")
		fi
		sampler=
		if [[ $prefix == tcp* ]]; then
			# The TCP responder's memory under load, sampled while wrk runs.
			(
				peak=0
				while :; do
					now=$(tree_rss "$responder_tcp_pid")
					[ "$now" -gt "$peak" ] && peak=$now && echo "$peak" >"$work/rss-load"
					sleep 0.2
				done
			) &
			sampler=$!
		fi
		tree=$(counted_tree "$prefix")
		counter=
		if [ "$tracepoints" = yes ] && [ -n "$tree" ]; then
			# Counted in the kernel as the calls are made, for the server's
			# processes only: strace would stop each call and change the batching.
			perf stat -x, -e raw_syscalls:sys_enter,syscalls:sys_enter_accept4,task-clock -p "$(descendants "$tree" | paste -sd,)" \
				-o "$work/perf.csv" &
			counter=$!
			sleep 0.5
		fi
		measure "$key" "$rounds" "$url" "${arguments[@]}"
		if [ -n "$counter" ]; then
			kill -INT "$counter"
			wait "$counter" || true
			read -r counted_calls counted_accepts counted_ms < <(awk -F, '
				$3 ~ /^raw_syscalls:sys_enter/ {calls = $1}
				$3 ~ /^syscalls:sys_enter_accept4/ {accepts = $1}
				$3 ~ /^task-clock/ {ms = $1}
				END {print calls + 0, accepts + 0, ms + 0}' "$work/perf.csv")
			syscalls[$key]=$((${syscalls[$key]:-0} + counted_calls))
			accepts[$key]=$((${accepts[$key]:-0} + counted_accepts))
			cpu_ms[$key]=$(awk -v a="${cpu_ms[$key]:-0}" -v b="$counted_ms" 'BEGIN {print a + b}')
			requests[$key]=$(awk -v a="${requests[$key]:-0}" -v b="$measured_rps" -v s="$seconds" 'BEGIN {printf "%.0f", a + b * s}')
		fi
		if [ -n "$sampler" ]; then
			kill "$sampler" 2>/dev/null || true
			wait "$sampler" 2>/dev/null || true
			[ -s "$work/rss-load" ] && [ "$(cat "$work/rss-load")" -gt "$rss_load" ] && rss_load=$(cat "$work/rss-load")
		fi
		printf '   round %d/%d  %-18s %-9s %8.0f requests/s, p99 %7.2f ms, %d errors\n' "$round" "$rounds" \
			"$prefix" "$page" "$measured_rps" "$measured_p99" "$measured_failures" >&2
	done
done

kill "$scraper" 2>/dev/null || true
wait "$scraper" 2>/dev/null || true
scrapes=$(grep -c '^ok$' "$work/scrapes" || true)
failed_scrapes=$(grep -c '^failed$' "$work/scrapes" || true)
answered=$(curl -sS --max-time 2 "http://127.0.0.1:$metrics_port/metrics" |
	awk '/^fcgi_responder_requests_total\{.*outcome="answered"\}/ {n += $2} END {printf "%d", n}')

echo "== FastCGI: memory with $idle_connections idle connections to the TCP responder" >&2
# Waits until bench/idle_connections.py says its connections are in STATE,
# then a second more for the responder to settle.
await_idle() {
	local state
	read -r -t 300 state <&"${idle[0]}" || state=
	[ "$state" = "$1" ] || {
		cat "$work/idle.log" >&2
		exit 1
	}
	sleep 1
}
sleep 1
rss_before=$(tree_rss "$responder_tcp_pid")
coproc idle (bench/idle_connections.py "127.0.0.1:$tcp_port" "$idle_connections" 2>"$work/idle.log")
await_idle connected
rss_connected=$(tree_rss "$responder_tcp_pid")
echo >&"${idle[1]}"
await_idle kept
rss_kept=$(tree_rss "$responder_tcp_pid")
echo >&"${idle[1]}"
wait "$idle_PID" 2>/dev/null || true

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The responders stop cleanly on SIGTERM; anything else is worth a line.
for pid in "$responder_unix_pid" "$responder_tcp_pid" "$responder_metrics_pid" "$responder_one_pid"; do
	kill -TERM "$pid"
	status=0
	wait "$pid" || status=$?
	[ "$status" -eq 0 ] || echo "bench/fastcgi.sh: fcgi-responder exited with $status on SIGTERM" >&2
done

# Ratios of fcgi-responder (Unix socket, kept connections) to the others,
# to 2 decimals or as many as the third argument says; "-" when either row
# was left out (BENCH_FCGI_ROWS).
ratio() {
	if [ -z "${rps[$1]:-}" ] || [ -z "${rps[$2]:-}" ]; then
		echo -
		return
	fi
	awk -v a="${rps[$1]}" -v b="${rps[$2]}" -v digits="${3:-2}" 'BEGIN {printf "%." digits "f", (b > 0 ? a / b : 0)}'
}
# A ratio as the targets show it.
times() {
	if [ "$1" = - ]; then echo -; else echo "${1}x"; fi
}
verdict() {
	[ "$1" != - ] || {
		echo "not run"
		return
	}
	awk -v value="$1" -v op="$2" -v limit="$3" 'BEGIN {
		ok = (op == ">=" && value >= limit) || (op == "<=" && value <= limit) || (op == "<" && value < limit)
		print (ok ? "PASS" : "MISS")
	}'
}
{
	echo "## FastCGI: a persistent responder behind nginx"
	echo
	echo "\`fcgi-responder\` against nginx serving a static file of the same bytes, the"
	echo "most nginx can do per request, and against what users would run instead. Every"
	echo "server answers querycalc's \`GET /…/querycalc?3+4\` and formcalc's POST of"
	echo "\`3+4\` with \`7.000000\`, and all run at once on this machine."
	echo
	echo "- Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), Linux $(uname -r); nginx $(/usr/sbin/nginx -v 2>&1 | sed 's|.*/||'), $("$php_fpm" -v | head -1 | cut -d' ' -f1-2), Caddy $(/usr/bin/caddy version | cut -d' ' -f1), h2o $(/usr/bin/h2o --version | head -1 | cut -d' ' -f3)."
	echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC'), \`${BENCH_COMMAND:-bench/fastcgi.sh}\`; load average $load_before before the run, $load_after after it (other work on the machine counts in every row alike, thanks to the rotation, but widens the spread)."
	echo "- nginx: $nginx_workers workers; each server's upstream keeps up to $keepalive idle connections per nginx worker (\`keepalive $keepalive\`, \`fastcgi_keep_conn on\`) where the row says \"kept\", so up to $((keepalive * nginx_workers)) kept connections stand against $workers responder workers; otherwise nginx opens a connection per request."
	echo "- fcgi-responder: \`--workers $workers\`. Every responder keeps its counts (a load and a store per request into its worker's own slot); the row \"with --metrics-listen\" is a third one that also serves them and was scraped once a second while every row ran ($scrapes scrapes answered with the counts, $failed_scrapes failed; it counted $answered answered requests in all); the rows \"with 1 worker\" are a fourth one with \`--workers 1\`, for what fewer workers do while nginx and wrk share the cores. PHP-FPM: a pool per row, each \`pm = static\` with $workers children, and Debian's php.ini (OPcache on), running \`bench/fcgi_calc.php\`. libfcgi: \`bench/libfcgi_responder.c\`, a thread per connection. fcgiwrap: \`-c $workers\`, running the CGI programs."
	echo "- Caddy and h2o: \`deploy/Caddyfile\` and \`deploy/h2o.conf\` as users copy them, with the socket's path and a loopback port filled in, each with its own defaults for threads (one per core), in front of the same Unix socket responder as nginx's rows. Caddy opens a connection per request (it keeps none to a FastCGI server); h2o keeps them (\`fastcgi.timeout.keepalive\`). Their ratio is to nginx's static file, so it shows what each front costs beside nginx's."
	echo "- Load: wrk with 2 threads, $connections connections and a 2 s timeout, $rounds rounds of $seconds s per endpoint, in rotated order; every answer's status and body are checked (\`tests/lib/check_response.lua\`). Requests/s and p50 are averaged over the rounds, p99 is the worst round's, errors are summed. The ratio is to the static file of the same page, measured in the same rounds."
	echo
	echo "wrk, nginx and the server under test share the machine's cores, so the static file's rate is what"
	echo "wrk and nginx reach together, and a server's ratio shows how much of that its own work takes away."
	echo "The rows where kept connections outnumber a server's threads or children (PHP-FPM and libfcgi with"
	echo "$workers threads) show what thread- and process-per-connection designs do then: a kept connection holds its"
	echo "thread while idle, the other connections wait, and some requests time out."
	echo
	echo "| server | page | requests/s | ratio to static | p50 (ms) | p99 (ms) | socket errors | timeouts | non-2xx | wrong bodies |"
	echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
	for entry in "${servers[@]}"; do
		prefix=${entry%%|*}
		label=${entry#*|}
		for page in "${pages[@]}"; do
			key="$prefix $page"
			awk -v label="$label" -v page="$page" -v rps="${rps[$key]}" -v ceiling="${rps[static $page]:-0}" \
				-v p50="${p50[$key]}" -v p99="${p99[$key]}" -v sockets="${socket_errors[$key]}" \
				-v timeouts="${timeouts[$key]}" -v status="${non2xx[$key]}" -v wrong="${wrong[$key]}" 'BEGIN {
				printf "| %s | %s | %.0f | %.3f | %.2f | %.2f | %d | %d | %d | %d |\n", label, page, rps,
					(ceiling > 0 ? rps / ceiling : 0), p50, p99, sockets, timeouts, status, wrong
			}'
		done
	done
	echo
	echo "### The responder against the least a responder can do"
	echo
	echo "\`bench/minimal_responder.c\` is the responder's ceiling: $workers processes on a shared Unix socket, each"
	echo "an epoll loop that accepts once per wake-up, reads once per readiness into an 8 KiB buffer per"
	echo "connection, parses the records and writes a fixed answer (these bytes) in one write; no parameters, bounds,"
	echo "sandbox or timeouts. System calls and CPU time are the server's own processes', counted by the kernel"
	echo "while each wrk run lasted (\`perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_accept4,task-clock -p\`; tracepoints here:"
	echo "$tracepoints), divided by the requests wrk completed; nginx's and wrk's are not in them. The accepts"
	echo "show how often nginx opened a connection: even with kept connections it closes those beyond its"
	echo "$keepalive idle ones per worker, and each costs an accept, an epoll_ctl, a close and a read of the end."
	echo
	echo "| row | page | requests/s | ratio to the minimal responder | CPU per request (µs) | system calls per request | of them accept4 |"
	echo "|---|---|---:|---:|---:|---:|---:|"
	for pair in "minimal-kept minimal-kept" "unix-kept minimal-kept" "one-kept minimal-kept" "tcp-kept minimal-kept" \
		"minimal minimal" "unix minimal" "one minimal" "tcp minimal"; do
		read -r prefix ceiling <<<"$pair"
		for page in "${pages[@]}"; do
			{
				key="$prefix $page"
				[ -n "${rps[$key]:-}" ] || continue
				label=
				for entry in "${servers[@]}"; do
					[ "${entry%%|*}" != "$prefix" ] || label=${entry#*|}
				done
				awk -v label="$label" -v page="$page" -v rps="${rps[$key]}" -v ceiling="${rps[$ceiling $page]:-0}" \
					-v calls="${syscalls[$key]:-}" -v accepts="${accepts[$key]:-}" -v ms="${cpu_ms[$key]:-}" \
					-v n="${requests[$key]:-0}" 'BEGIN {
					per_call = (n > 0 && calls != "") ? sprintf("%.2f", calls / n) : "-"
					per_accept = (n > 0 && accepts != "") ? sprintf("%.2f", accepts / n) : "-"
					per_cpu = (n > 0 && ms != "") ? sprintf("%.2f", ms * 1000 / n) : "-"
					printf "| %s | %s | %.0f | %.3f | %s | %s | %s |\n", label, page, rps,
						(ceiling > 0 ? rps / ceiling : 0), per_cpu, per_call, per_accept
				}'
			}
		done
	done
	echo
	per_connection=$(awk -v a="$rss_kept" -v b="$rss_connected" -v c="$rss_before" -v n="$idle_connections" \
		'BEGIN {x = (a > b ? a : b) - c; printf "%.1f", x / n}')
	per_worker=$(awk -v a="$rss_rest" -v n="$workers" 'BEGIN {printf "%.0f", a / n}')
	echo "Memory of the TCP responder: VmRSS summed over all its processes ($workers workers and whatever starts them)."
	echo "The idle connections come from \`bench/idle_connections.py\` on loopback: first only connected, then after one"
	echo "querycalc request each with KEEP_CONN, which is how nginx leaves a kept connection."
	echo
	echo "| state | RSS, all processes (KiB) |"
	echo "|---|---:|"
	echo "| at rest, after one request per page | $rss_rest |"
	echo "| under load (peak during its wrk runs) | $rss_load |"
	echo "| at rest after the load | $rss_before |"
	echo "| $idle_connections connections open, nothing sent | $rss_connected |"
	echo "| $idle_connections kept connections, one request served on each | $rss_kept |"
	echo "| per idle connection (the larger of the two, less the rest figure before them) | $per_connection |"
	echo
	echo "Targets, for fcgi-responder on a Unix socket with kept connections unless said otherwise:"
	echo
	echo "| target | page | measured | result |"
	echo "|---|---|---:|---|"
	for page in "${pages[@]}"; do
		value=$(ratio "unix-kept $page" "static $page")
		echo "| at least 0.5x nginx's static-file rate | $page | $(times "$value") | $(verdict "$value" ">=" 0.5) |"
		# Against the better of PHP-FPM's two ways of being connected.
		php_best="php-kept $page"
		awk -v a="${rps[php $page]:-0}" -v b="${rps[$php_best]:-0}" 'BEGIN {exit !(a > b)}' && php_best="php $page"
		value=$(ratio "unix-kept $page" "$php_best")
		echo "| at least 2x PHP-FPM (its faster row) | $page | $(times "$value") | $(verdict "$value" ">=" 2) |"
		value=$(ratio "unix-kept $page" "libfcgi-40-kept $page")
		echo "| at least 1.3x libfcgi with 40 threads | $page | $(times "$value") | $(verdict "$value" ">=" 1.3) |"
	done
	calls_per_request() {
		awk -v calls="${syscalls[$1]:-0}" -v n="${requests[$1]:-0}" 'BEGIN {printf "%.2f", (n > 0 ? calls / n : 0)}'
	}
	for pair in "unix-kept minimal-kept kept connections" "unix minimal a connection per request"; do
		read -r row ceiling mode <<<"$pair"
		for page in "${pages[@]}"; do
			if [ -z "${rps[$row $page]:-}" ] || [ -z "${rps[$ceiling $page]:-}" ]; then
				continue
			fi
			value=$(ratio "$row $page" "$ceiling $page" 3)
			echo "| within 2% of the minimal responder's rate, $mode | $page | $(times "$value") | $(verdict "$value" ">=" 0.98) |"
			[ "$tracepoints" = yes ] || continue
			mine=$(calls_per_request "$row $page")
			least=$(calls_per_request "$ceiling $page")
			# nginx's connection churn moves both rows by a few hundredths
			# from round to round, hence the 5%.
			bound=$(awk -v least="$least" 'BEGIN {printf "%.2f", least * 1.05}')
			echo "| system calls per request no more than the minimal responder's ($least), to 5%, $mode | $page | $mine | $(verdict "$mine" "<=" "$bound") |"
		done
	done
	for page in "${pages[@]}"; do
		value=$(ratio "metrics-kept $page" "unix-kept $page")
		echo "| serving the metrics, scraped every second, costs nothing measurable: at least 0.95x the same responder without \`--metrics-listen\` | $page | $(times "$value") | $(verdict "$value" ">=" 0.95) |"
	done
	errors=0
	for key in "${entries[@]}"; do
		case $key in unix-kept* | tcp-kept* | metrics-kept*)
			errors=$((errors + socket_errors[$key] + timeouts[$key] + non2xx[$key] + wrong[$key]))
			;;
		esac
	done
	echo "| no errors or timeouts with $((keepalive * nginx_workers)) kept connections against $workers workers (Unix and TCP) | both | $errors | $(verdict "$errors" "<=" 0) |"
	echo "| memory per idle connection at most 16 KiB | - | $per_connection KiB | $(verdict "$per_connection" "<=" 16) |"
	echo "| RSS at rest under 2 MiB per worker | - | $per_worker KiB | $(verdict "$per_worker" "<" 2048) |"
} >"$output"
