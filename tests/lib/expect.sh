# shellcheck shell=bash disable=SC2034
# The shell tests' check: `expect NAME WANT GOT` records a mismatch in
# $fail, which the test exits with.
fail=0
expect() {
	local name=$1 want=$2 got=$3
	if [ "$got" != "$want" ]; then
		printf 'FAIL %s:\n  want %q\n  got  %q\n' "$name" "$want" "$got"
		fail=1
	fi
}
