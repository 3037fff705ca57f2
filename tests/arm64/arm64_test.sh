#!/usr/bin/env bash
# arm64_test.sh SOURCE CGI_DIR RESPONDER CAPTURES WORK
#
# The programs and the responder cross-built for arm64 (the arm64 preset,
# in SOURCE/build/arm64) and run in Debian's arm64 kernel under
# qemu-system-aarch64 (full-system emulation: user-mode QEMU refuses
# seccomp), with an initramfs of Debian's arm64 packages (guest_packages.sh)
# and the build's programs. Fails unless:
# - requests.sh's table (every kind of number and result, the programs'
#   environments as the http tests captured them from each server in
#   CAPTURES, and FastCGI requests to the responder) gets the same bytes,
#   exit status and standard error from the arm64 programs as from this
#   machine's (CGI_DIR, RESPONDER);
# - each program, its reply held on a full pipe, is in seccomp's strict
#   mode (Seccomp 1, no filter), and under an outer allow-all filter stacks
#   its own (Seccomp 2, two filters, NoNewPrivs), then answers exactly;
# - each forbidden call a test-only twin makes once confined kills it,
#   with SIGKILL in strict mode and SIGSYS under its own filter;
# - the responder, started as root, serves as www-data with its
#   supervisor's filter and each worker's own on it, and ends with exit
#   status 0 on SIGTERM.
# Prints the cross-build's and the guest's times. Exit 77 (skipped) only
# when QEMU cannot start a guest here at all (it does not start, or the
# guest prints nothing); the guest is killed after 300 s.
set -euo pipefail
source=$(realpath "$1")
cgi_dir=$(realpath "$2")
responder=$(realpath "$3")
captures=$4
work=$(realpath -m "$5")
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
fail=0
failed() {
	echo "FAIL: $*"
	fail=1
}
skip() {
	echo "SKIP: the arm64 guest cannot run here: $*"
	exit 77
}
command -v qemu-system-aarch64 >/dev/null || {
	echo "FAIL: no qemu-system-aarch64 (Debian's qemu-system-arm: tools/need-packages qemu-system-arm)"
	exit 1
}
qemu-system-aarch64 -machine virt -cpu cortex-a57 -machine help >/dev/null 2>&1 ||
	skip "qemu-system-aarch64 does not start"

rm -rf "$work/root" "$work/host" "$work/guest.log"
mkdir -p "$work/root" "$work/host"

# The cross-build, timed: the programs, the responder, the twins and the
# outer-filter helper.
started=$(date +%s.%N)
(
	cd "$source"
	cmake --preset arm64 &&
		cmake --build --preset arm64 --target greeter querycalc formcalc fcgi-responder \
			greeter-probe querycalc-probe formcalc-probe with_outer_filter
) >"$work/cross-build.log" 2>&1 || {
	tail -40 "$work/cross-build.log"
	echo "FAIL: the arm64 cross-build failed"
	exit 1
}
build_seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
arm64=$source/build/arm64

packages=$work/packages
kernel=$("$here/guest_packages.sh" "$packages")
"$here/capture_table.sh" "$captures" "$work/root/captures" >/dev/null

# The guest's root: busybox, the arm64 programs, cgi-fcgi with the
# libraries it and the helper load, and an account for the responder.
root=$work/root
mkdir -p "$root"/{bin,sbin,cgi-bin,cgi-bin-probe,dev,etc,proc,sys,tmp,run,usr/bin,usr/lib/aarch64-linux-gnu,lib}
cp "$packages/root/bin/busybox" "$root/bin/"
cp "$packages/root/usr/bin/cgi-fcgi" "$root/usr/bin/"
cp -a "$packages/root/usr/lib/aarch64-linux-gnu/"libfcgi.so.0* "$root/usr/lib/aarch64-linux-gnu/"
cp /usr/lib/aarch64-linux-gnu/libc.so.6 "$root/usr/lib/aarch64-linux-gnu/"
cp /usr/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1 "$root/lib/"
for program in greeter querycalc formcalc; do
	cp "$arm64/cgi-bin/$program" "$root/cgi-bin/"
	cp "$arm64/cgi-bin-probe/$program" "$root/cgi-bin-probe/"
done
arm64_responder=$(find "$arm64/fcgi-responder" -type f -name fcgi-responder -perm -u+x | head -1)
[ -n "$arm64_responder" ] || {
	echo "FAIL: no fcgi-responder in $arm64/fcgi-responder"
	exit 1
}
cp "$arm64_responder" "$root/sbin/"
cp "$arm64/tests/process/with_outer_filter" "$root/bin/"
cp "$here/guest_init.sh" "$root/init"
cp "$here/guest_checks.sh" "$here/requests.sh" "$root/"
printf 'root:x:0:0:root:/root:/bin/sh\nwww-data:x:33:33:www-data:/var/www:/bin/false\n' >"$root/etc/passwd"
printf 'root:x:0:\nwww-data:x:33:\n' >"$root/etc/group"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$work/initrd.gz"

# This machine's answers to the same table.
host_socket=$work/host/responder.sock
rm -f "$host_socket"
"$responder" --listen "unix:$host_socket" --workers 1 2>"$work/host/responder.err" &
host_responder=$!
trap 'kill -KILL $host_responder 2>/dev/null || true' EXIT
for _ in $(seq 200); do
	[ -S "$host_socket" ] && break
	sleep 0.05
done
TMPDIR=$work/host sh "$here/requests.sh" "$cgi_dir" "$host_socket" "$root/captures/captures.sh" \
	>"$work/host/answers.txt"
kill -TERM $host_responder
wait $host_responder || failed "this machine's responder did not end with exit status 0 on SIGTERM"

started=$(date +%s.%N)
status=0
timeout -s KILL 300 qemu-system-aarch64 -M virt -cpu cortex-a57 -smp 1 -m 512 -nographic -nic none \
	-kernel "$kernel" -initrd "$work/initrd.gz" -no-reboot \
	-append 'console=ttyAMA0 rdinit=/init panic=-1 quiet' </dev/null >"$work/guest.log" 2>&1 || status=$?
guest_seconds=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
tr -d '\r' <"$work/guest.log" >"$work/console.txt"
echo "arm64 cross-build: ${build_seconds} s; guest boot and checks: ${guest_seconds} s (QEMU status $status)"
echo "<DartMeasurement name=\"cross_build_seconds\" type=\"numeric/double\">$build_seconds</DartMeasurement>"
echo "<DartMeasurement name=\"guest_seconds\" type=\"numeric/double\">$guest_seconds</DartMeasurement>"
[ -s "$work/console.txt" ] || skip "QEMU printed nothing (status $status)"
grep -q '^arm64-guest: init' "$work/console.txt" || {
	tail -30 "$work/console.txt"
	echo "FAIL: the kernel never reached /init (QEMU status $status; its console is above)"
	exit 1
}
grep -q '^arm64-guest: end' "$work/console.txt" || {
	tail -40 "$work/console.txt"
	echo "FAIL: the guest stopped before its checks ended (QEMU status $status; killed after 300 s if 137)"
	exit 1
}
sed -n '/^arm64-guest: begin$/,/^arm64-guest: end/p' "$work/console.txt" | sed '1d;$d' >"$work/guest.txt"
grep '^answer ' "$work/guest.txt" >"$work/guest-answers.txt" || true
grep -q '^arm64-guest: checks-status 0$' "$work/console.txt" || failed "the guest's checks did not end with status 0"

# Same answers, line for line.
host_count=$(wc -l <"$work/host/answers.txt")
if ! diff "$work/host/answers.txt" "$work/guest-answers.txt" >"$work/answers.diff"; then
	failed "arm64's answers differ from this machine's (< here, > arm64):"
	cat "$work/answers.diff"
fi
[ "$host_count" -gt 100 ] || failed "only $host_count answers in the table"
kinds=("$captures"/*/)
kinds=("${kinds[@]%/}")
echo "$host_count answers compared, captured environments from: ${kinds[*]##*/}"

host_answer() {
	awk -v name="$1" '$1 == "answer" && $2 == name && $3 == 0 && $4 == 0 { print $5 }' "$work/host/answers.txt"
}
expect_line() {
	local what=$1 want=$2
	grep -qxF "$want" "$work/guest.txt" ||
		failed "$what: wanted '$want', got '$(grep -F "$(echo "$want" | cut -d' ' -f1-3) " "$work/guest.txt" || true)'"
}
declare -A held_request=([greeter]=greeter [querycalc]='querycalc[inf-inf]' [formcalc]='formcalc[3+4]')
for program in greeter querycalc formcalc; do
	answer=$(host_answer "${held_request[$program]}")
	[ -n "$answer" ] || failed "no answer of this machine's $program to hold against"
	expect_line "$program held in strict mode" \
		"held $program strict Uid=0 Seccomp=1 Seccomp_filters=0 NoNewPrivs=0 exit=0 stderr=0 answer=$answer"
	expect_line "$program held under an outer filter" \
		"held $program outer_filter Uid=0 Seccomp=2 Seccomp_filters=2 NoNewPrivs=1 exit=0 stderr=0 answer=$answer"
done
for call in open socket execve getpid data_mapping code_mapping heap_growth signal_handler exit_group; do
	expect_line "$call in strict mode" "killed querycalc $call strict $((128 + 9))"
	expect_line "$call under the program's own filter" "killed querycalc $call outer_filter $((128 + 31))"
done
expect_line "the responder's supervisor" "supervisor Uid=33 Seccomp=2 Seccomp_filters=1 NoNewPrivs=1"
expect_line "the responder's worker" "worker Uid=33 Seccomp=2 Seccomp_filters=2 NoNewPrivs=1"
expect_line "the responder on SIGTERM" "responder_exit 0"
[ "$fail" -eq 0 ] || {
	echo "the guest's output:"
	grep -v '^answer ' "$work/guest.txt"
}
exit "$fail"
