#!/usr/bin/env bash
# cgroup2_test.sh RESPONDER RESULTS: the responder with its default flags in
# a cgroup v2 group with memory.max 64 MiB, inside a User-Mode Linux guest
# (tests/lib/guest_boot.sh), against peers that never read and peers that
# stall their parameters, with an honest kept client throughout
# (responder_in_group.py says what passes). The guest's figures land in
# RESULTS/figures.txt and are printed, each also as a CTest measurement.
# Exit 77 (skipped) only when the guest cannot boot here.
set -euo pipefail
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
source=$(realpath "$here/../..")
responder=$(realpath "$1")
results=$2
# The guest's own tcp_mem follows its 1 GiB; the host's is what a real
# node's group lives under.
tcp_mem=$(tr -s '\t ' '  ' </proc/sys/net/ipv4/tcp_mem)
status=0
"$source/tests/lib/guest_boot.sh" --seconds 240 "$results" "$here/responder_in_group.py" \
	--responder "$responder" --source "$source" --tcp-mem "$tcp_mem" || status=$?
if [ -e "$results/figures.txt" ]; then
	while read -r name value; do
		type=text/string
		[[ $value =~ ^[0-9]+([.][0-9]+)?$ ]] && type=numeric/double
		echo "<DartMeasurement name=\"$name\" type=\"$type\">$value</DartMeasurement>"
	done <"$results/figures.txt"
fi
exit "$status"
