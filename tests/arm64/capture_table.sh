#!/usr/bin/env bash
# capture_table.sh CAPTURES OUT: turns the server environments the http
# tests captured (CAPTURES/KIND/REQUEST.capture, format in
# tests/http/captured_request.h) into OUT/captures.sh, one `replay` line of
# requests.sh per capture and program, with each capture's standard input
# in OUT/KIND-REQUEST.input. Every value is single-quoted, so busybox's sh
# reads it back byte for byte. Fails when there is no capture at all.
set -euo pipefail
captures=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
: >"$out/captures.sh"
quote() {
	local value=${1//\'/\'\\\'\'}
	printf "'%s'" "$value"
}
count=0
for file in "$captures"/*/*.capture; do
	[ -e "$file" ] || continue
	kind=$(basename "$(dirname "$file")")
	request=$(basename "$file" .capture)
	environment=()
	input_state=
	{
		while IFS= read -r -d '' entry; do
			[ -n "$entry" ] || break
			environment+=("$(quote "$entry")")
		done
		IFS= read -r -d '' input_state
		cat >"$out/$kind-$request.input"
	} <"$file"
	case $input_state in
	ended | open) ;;
	*)
		echo "capture_table.sh: $file is not whole" >&2
		exit 1
		;;
	esac
	for program in greeter querycalc formcalc; do
		printf 'replay %s %s %s %s\n' "$kind/$request/$program" "$program" "$kind-$request.input" \
			"${environment[*]}" >>"$out/captures.sh"
	done
	count=$((count + 1))
done
[ "$count" -gt 0 ] || {
	echo "capture_table.sh: no capture in $captures (the http label's confinement tests make them)" >&2
	exit 1
}
echo "$count"
