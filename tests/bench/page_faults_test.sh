#!/usr/bin/env bash
# page_faults_test.sh BUILD: each CGI program's page faults per start, against
# the floor's started the same way (same environment, same body on standard
# input, both from fresh copies): at most 3 more. The calculators' reading
# and printing of numbers go through glibc's sscanf and printf, whose code
# lies in about two more of the kernel's 64 KiB fault-around windows than
# the floor's, and where address randomisation puts the stack and heap moves
# each average by a few tenths; a page the request path adds of its own (a
# clock read, a stack or bss page) still shows. Page faults are exact and do not
# change with the machine's load, so unlike a time they can be held to a
# bound. Skips (77) only when perf events are not available here.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: page_faults_test.sh BUILD}
starts=300
allowed_extra=3
source "$root/bench/cgi_programs.sh"

perf stat -e page-faults true >/dev/null 2>&1 || {
	echo "perf events are not available here: skipped"
	exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '3+4' >"$work/body"

# Page faults per start of a program, run from a fresh copy: how the file
# sits in the page cache changes how many pages each fault maps, and a copy
# sits as an installed one does, whatever the build did.
faults() {
	local program
	program=$work/$(basename "$1")
	cp "$1" "$program"
	shift
	# A few starts first, so that no count includes reading the file in.
	"$build/bench/spawn_loop" 3 "$work/body" "$program" PATH=/usr/bin:/bin "$@"
	local counts
	counts=$("$root/bench/exec_counts.sh" "$build/bench/spawn_loop" "$starts" "$work/body" "$program" \
		PATH=/usr/bin:/bin "$@")
	echo "${counts%% *}"
}

failed=0
for entry in "${cgi_programs[@]:1}"; do
	IFS='|' read -r name path environment <<<"$entry"
	# shellcheck disable=SC2086
	floor=$(faults "$build/bench/cgi-bin/floor" $environment)
	# shellcheck disable=SC2086
	program=$(faults "$build/$path" $environment)
	verdict=ok
	awk -v p="$program" -v f="$floor" -v extra="$allowed_extra" 'BEGIN { exit !(p <= f + extra) }' || {
		verdict="FAILED: more than $allowed_extra over the floor"
		failed=1
	}
	echo "$name: $program page faults per start, the floor $floor: $verdict"
done
exit "$failed"
