#!/bin/sh
# The arm64 guest's checks, run by its /init (busybox sh, as root) with the
# guest's layout: programs in /cgi-bin, their forbidden-call twins in
# /cgi-bin-probe, the responder in /sbin, the outer-filter helper in /bin.
# Prints facts, one a line, for arm64_test.sh to judge on the host:
#   answer ...                        requests.sh's table
#   held PROGRAM MODE FIELD=VALUE...  /proc/PID/status while the reply waits
#                                     on a full pipe, then the reply's answer
#   killed PROGRAM CALL MODE STATUS   a twin's forbidden call, and its end
#   supervisor FIELD=VALUE...         the responder's supervisor, as it serves
#   worker FIELD=VALUE...             and each of its workers
#   responder_exit STATUS             its end on SIGTERM
set -u
export TMPDIR=/tmp
hex() {
	od -An -tx1 -v | tr -d ' \n'
}
status_fields() {
	for field in Uid Seccomp Seccomp_filters NoNewPrivs; do
		printf ' %s=%s' "$field" "$(sed -n "s/^$field:[[:space:]]*\([^[:space:]]*\).*/\1/p" "/proc/$1/status")"
	done
}
# Waits until process $1 is blocked in system call $2 (its number, from
# /proc/PID/syscall): at most 10 s, and not once the process has ended.
wait_in_call() {
	tries=0
	while [ $tries -lt 200 ]; do
		{ read -r call _ <"/proc/$1/syscall"; } 2>/dev/null || return 1
		[ "$call" = "$2" ] && return 0
		sleep 0.05
		tries=$((tries + 1))
	done
	return 1
}
write_call=64 # arm64's write

# held PROGRAM MODE BODY [NAME=VALUE...]: the program's reply blocked on a
# FIFO whose buffer is full already (64 KiB: 16 pages of 4 KiB), its status
# read while it waits, then the FIFO drained and the reply checked. The
# read end is opened before the script's read-write end is closed: the
# blocked write would otherwise fail with EPIPE.
held() {
	program=$1 mode=$2
	printf '%s' "$3" >/tmp/held.in
	shift 3
	wrapper=
	[ "$mode" = strict ] || wrapper=/bin/with_outer_filter
	rm -f /tmp/held.fifo
	mkfifo /tmp/held.fifo
	exec 3<>/tmp/held.fifo
	dd if=/dev/zero bs=65536 count=1 >&3 2>/dev/null
	env -i "$@" $wrapper "/cgi-bin/$program" </tmp/held.in >/tmp/held.fifo 2>/tmp/held.err 3>&- &
	pid=$!
	if wait_in_call $pid $write_call; then
		fields=$(status_fields $pid)
	else
		fields=' never-blocked-in-write'
	fi
	exec 4</tmp/held.fifo
	cat <&4 >/tmp/held.out 3>&- &
	reader=$!
	exec 3>&- 4<&-
	wait $pid
	exit_status=$?
	wait $reader
	printf 'held %s %s%s exit=%s stderr=%s answer=%s\n' "$program" "$mode" "$fields" $exit_status \
		"$(($(wc -c </tmp/held.err)))" "$(tail -c +65537 /tmp/held.out | hex)"
}
for mode in strict outer_filter; do
	held greeter "$mode" '' REQUEST_METHOD=GET
	held querycalc "$mode" '' REQUEST_METHOD=GET QUERY_STRING=inf-inf
	held formcalc "$mode" '3+4' REQUEST_METHOD=POST CONTENT_LENGTH=3
done

# Each forbidden call, made by a twin once it is confined: killed, by
# SIGKILL in strict mode and by SIGSYS under its own filter.
for call in open socket execve getpid data_mapping code_mapping heap_growth signal_handler exit_group; do
	for mode in strict outer_filter; do
		wrapper=
		[ "$mode" = strict ] || wrapper=/bin/with_outer_filter
		env -i REQUEST_METHOD=GET QUERY_STRING=3+4 CGI_PROBE_CALL=$call $wrapper /cgi-bin-probe/querycalc \
			</dev/null >/tmp/probe.out 2>&1
		printf 'killed querycalc %s %s %s\n' $call $mode $?
	done
done

# The responder as a system starts it: root, dropping to www-data, its
# workers in their own sandbox; then the table's FastCGI requests.
socket=/run/fcgi-responder.sock
/sbin/fcgi-responder --listen unix:$socket --workers 1 2>/tmp/responder.err &
responder=$!
tries=0
while [ ! -S $socket ] && [ $tries -lt 200 ]; do
	sleep 0.05
	tries=$((tries + 1))
done
/requests.sh /cgi-bin $socket /captures/captures.sh
printf 'supervisor%s\n' "$(status_fields $responder)"
for stat in /proc/[0-9]*/stat; do
	read -r pid _ _ parent _ <"$stat" || continue
	[ "$parent" = $responder ] && printf 'worker%s\n' "$(status_fields "$pid")"
done
kill -TERM $responder
wait $responder
printf 'responder_exit %s\n' $?
sed 's/^/responder_log /' /tmp/responder.err
