#!/usr/bin/env bash
# Network faults between hosts. Five network namespaces: a balancer host, three
# responder hosts, and a bridge that routes between them, where the faults are
# made with iptables: host 1's packets delayed 100 ms (by packet_delay, through
# an NFQUEUE), then 10% of host 2's packets dropped in each direction, then
# host 3 cut off (every packet dropped, no reset, no ICMP), then all healed,
# one fault at a time, $phase_seconds each after a baseline. nginx and then
# HAProxy run there from the deployed several-hosts configs with only
# addresses and ports filled in, under wrk with 15 connections, one per
# thread, which checks every body and records every request's latency. Prints, per
# phase, the longest latency, the requests over 1 s and the longest time
# with no answer on any connection, and when host 3 was out and back. Fails
# on any wrong body, non-2xx answer or socket error, on any request taking
# $longest_bound_ms or more, and when host 3 takes no requests again after
# the heal. Usage:
#   netfault_test.sh RESPONDER PACKET_DELAY
# KEEP_RUN=1 keeps the run folder (configs, logs, per-request times).
set -euo pipefail
responder=$(realpath "$1")
packet_delay=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
phase_seconds=${NETFAULT_PHASE_SECONDS:-8}
delay_ms=100
loss=0.1
start_seconds=10
# No request may take this long, whatever the fault.
longest_bound_ms=5000
# The whole run's bound, below the test's TIMEOUT, so the cleanup runs.
longest_run_seconds=200

# Ends every process in the namespaces TAG-HOST... and removes them.
remove_hosts() {
	local name=$1 host pids
	shift
	for host in "$@"; do
		pids=$(ip netns pids "$name-$host" 2>/dev/null) || continue
		[ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
	done
	for host in "$@"; do
		ip netns del "$name-$host" 2>/dev/null || true
	done
}

# Every namespace this run makes carries its process id; a run that was
# killed outright leaves them behind for the next run to clear.
prefix=cgi-netfault
tag=$prefix-$$
for stale in $(ip netns list | sed -n "s/^\($prefix-[0-9]*\)-br\b.*/\1/p"); do
	kill -0 "${stale##*-}" 2>/dev/null || remove_hosts "$stale" lb br r1 r2 r3
done

run=$(mktemp -d /tmp/cgi-netfault-XXXXXX)
chmod 755 "$run"
made=()
cleanup() {
	remove_hosts "$tag" "${made[@]}"
	[ -z "${watchdog:-}" ] || kill "$watchdog" 2>/dev/null || true
	if [ "${KEEP_RUN:-}" ]; then echo "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'echo "stopped"; exit 1' INT TERM
(
	trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
	sleep "$longest_run_seconds" &
	sleeper=$!
	wait "$sleeper"
	echo "netfault: still running after $longest_run_seconds s"
	kill -TERM $$
) &
watchdog=$!

on() {
	local host=$1
	shift
	ip netns exec "$tag-$host" "$@"
}

# The bridge is a router, and each host's link to it a subnet of 127.1.0.0/16:
# 127.1.N.1 on host N (the balancer is host 0), 127.1.N.254 on the bridge. The
# kernel takes 127.0.0.0/8 as local and drops it on the wire unless lo holds
# only 127.0.0.1 and route_localnet is on; scope global makes the addresses
# usable as sources.
make_hosts() {
	local host n=0
	for host in br lb r1 r2 r3; do
		ip netns add "$tag-$host"
		made+=("$host")
		on "$host" ip link set lo up
		on "$host" ip addr del 127.0.0.1/8 dev lo
		on "$host" ip addr add 127.0.0.1/32 dev lo
		on "$host" sysctl -qw net.ipv4.conf.all.route_localnet=1 net.ipv4.conf.default.route_localnet=1 \
			net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
	done
	on br sysctl -qw net.ipv4.ip_forward=1
	for host in lb r1 r2 r3; do
		ip link add host netns "$tag-$host" type veth peer name "to$n" netns "$tag-br"
		on "$host" ip addr add "127.1.$n.1/24" dev host scope global
		on br ip addr add "127.1.$n.254/24" dev "to$n" scope global
		on "$host" ip link set host up
		on br ip link set "to$n" up
		on "$host" ip route add 127.1.0.0/16 via "127.1.$n.254"
		n=$((n + 1))
	done
	# Counters of FastCGI packets with data to and from each host, ahead of
	# the faults, which have a chain of their own.
	on br iptables -w -N meter
	for n in 1 2 3; do
		on br iptables -w -A meter -o "to$n" -p tcp --dport 9000 -m length --length 100:65535
		on br iptables -w -A meter -i "to$n" -p tcp --sport 9000 -m length --length 100:65535
	done
	on br iptables -w -N faults
	on br iptables -w -A FORWARD -j meter
	on br iptables -w -A FORWARD -j faults
}

addresses=(127.1.1.1 127.1.2.1 127.1.3.1)
port=9000
balancer_port=80
on_balancer_host=(ip netns exec "$tag-lb")
load_script=$here/timed_check.lua
load_log=1
load_threads=5
load_connections=5
load_seconds=$((phase_seconds * 5 + 10))
load_timeout_seconds=30
source "$here/../failover/balancers.sh"

start_responders() {
	local n
	for n in 1 2 3; do
		on "r$n" setsid "$responder" --listen "${addresses[n - 1]}:$port" --workers 1 --allow-from 127.1.0.1 \
			>>"$run/responder-$n.log" 2>&1 &
	done
	for n in 1 2 3; do
		local deadline=$((SECONDS + start_seconds))
		until on lb bash -c "(exec 3<>/dev/tcp/${addresses[n - 1]}/$port)" 2>/dev/null; do
			[ "$SECONDS" -lt "$deadline" ] || { cat "$run/responder-$n.log"; echo "host $n did not start"; exit 1; }
			sleep 0.05
		done
	done
}

# Samples the meter ten times a second: "<µs> <counts...>" a line.
start_meter() {
	on br bash -c 'trap "exit 0" TERM
	while :; do
		counts=$(iptables -w -nvxL meter | awk "NR > 2 { printf \" %s\", \$1 }")
		echo "${EPOCHREALTIME/./}$counts"
		sleep 0.1
	done' >"$run/meter-$1" &
	meter=$!
}

# Captures what the balancer sends host 3: connection attempts and packets
# with data.
start_capture() {
	on br tcpdump -i to0 -n -s 96 -U -Z root -w "$run/to-3-$1.pcap" \
		'dst host 127.1.3.1 and tcp dst port 9000 and (tcp[tcpflags] & tcp-syn != 0 or greater 100)' \
		>"$run/tcpdump-$1.log" 2>&1 &
	capture=$!
}

# The times of the captured packets that carried new data, not a
# retransmission: "<µs>" a line. A connection's data is new when it reaches
# past the highest sequence number seen on it so far.
new_data_times() {
	{ tcpdump -r "$run/to-3-$1.pcap" -n -S -tt 2>/dev/null || true; } | awk '
		{
			flow = $3
			range = $0
			sub(/^.*seq /, "", range)
			split(range, seq, /[:,]/)
		}
		/Flags \[S\]/ { reached[flow] = seq[1] + 1 }
		/ seq [0-9]+:[0-9]+,/ && (!(flow in reached) || seq[2] > reached[flow]) {
			reached[flow] = seq[2]
			printf "%.0f\n", $1 * 1e6
		}'
}

phase() {
	on br iptables -w -F faults
	case $1 in
	slow-1) on br iptables -w -A faults -o to1 -j NFQUEUE --queue-num 1 --queue-bypass ;;
	lossy-2)
		on br iptables -w -A faults -o to2 -m statistic --mode random --probability "$loss" -j DROP
		on br iptables -w -A faults -i to2 -m statistic --mode random --probability "$loss" -j DROP
		;;
	partitioned-3)
		on br iptables -w -A faults -o to3 -j DROP
		on br iptables -w -A faults -i to3 -j DROP
		;;
	esac
	echo "$1 ${EPOCHREALTIME/./}" >>"$run/phases-$lb"
	[ "$1" = end ] || sleep "$phase_seconds"
}

make_hosts
on br setsid "$packet_delay" 1 "$delay_ms" >"$run/packet_delay.log" 2>&1 &
delayer=$!
start_responders

balancers_done=0
for lb in nginx haproxy; do
	echo "== $lb in front of ${addresses[*]}; phases of $phase_seconds s"
	start_balancer "$lb"
	start_meter "$lb"
	start_capture "$lb"
	start_load "$lb"
	for name in baseline slow-1 lossy-2 partitioned-3 healed end; do
		phase "$name"
	done
	finish_load
	kill "$meter" "$capture"
	wait "$meter" "$capture" 2>/dev/null || true
	new_data_times "$lb" >"$run/sent-to-3-$lb"
	stop_balancer
	cat "$run"/times-"$lb"-* | awk '{ printf "%.0f %s %s %s\n", $1 + $2, $1, $2, $3 }' | sort -n -k1,1 >"$run/answers-$lb"
	awk -v busy=5 -f "$here/phases.awk" "$run/phases-$lb" "$run/meter-$lb" "$run/sent-to-3-$lb" \
		"$run/answers-$lb" |
		tee "$run/report-$lb"
	report_counts "$lb"
	# Far above what the deployed settings give (about 0.5 s at most) and
	# what a loaded machine adds (up to 2.5 s seen), far below what waiting
	# on TCP's retransmissions to a cut-off host costs (10 s and more).
	longest=$(awk '$3 > longest { longest = $3 } END { printf "%d", longest / 1000 }' "$run/answers-$lb")
	[ "$longest" -lt "$longest_bound_ms" ] ||
		fail "$lb: a request took $longest ms, over $longest_bound_ms ms"
	grep -q '^host 3 back' "$run/report-$lb" || fail "$lb: host 3 never came back"
	balancers_done=$((balancers_done + 1))
done

# The NFQUEUE rule lets packets through undelayed when nothing reads the queue.
kill -0 "$delayer" 2>/dev/null || fail "packet_delay stopped"
[ -s "$run/packet_delay.log" ] && { cat "$run/packet_delay.log"; fail "packet_delay complained"; }
[ "$failures" -eq 0 ] || exit 1
[ "$balancers_done" -eq 2 ] || { echo "only $balancers_done of 2 load balancers ran"; exit 1; }
echo "netfault: no wrong answer, non-2xx answer or socket error behind nginx or HAProxy"
