#!/usr/bin/env bash
# flags_documented_test.sh RESPONDER MAN_PAGE RESPONDER_MD: every flag the
# built responder's --help lists (the first column of its option lines,
# short forms included) is named in the man page and in docs/responder.md,
# and the exit statuses are stated in the man page's EXIT STATUS (0, 1 and
# 2, each an entry of its own), which docs/responder.md points to. Fails
# naming each flag a document leaves out.
set -euo pipefail
responder=$1
man_page=$2
doc=$3

help=$("$responder" --help)
# An option line starts with two blanks and the flag, "-h, --help" for one
# with a short form; prose lines mention flags too, but never first.
mapfile -t flags < <(printf '%s\n' "$help" | sed -nE 's/^  ((-[A-Za-z], )?--[a-z][a-z-]*).*/\1/p' |
	tr ',' '\n' | tr -d ' ' | sort -u)
[ ${#flags[@]} -ge 10 ] || {
	echo "FAIL: found only ${#flags[@]} flags in --help, its layout changed:"
	printf '%s\n' "$help"
	exit 1
}
# The man page's text with roff's escapes taken out: \- is a hyphen, \f.
# a font change.
man_text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$man_page")
doc_text=$(cat "$doc")

fail=0
names() {
	# A flag as a word of its own: not the start of a longer flag.
	grep -qE -- "(^|[^A-Za-z-])$1([^A-Za-z-]|\$)" <<<"$2"
}
for flag in "${flags[@]}"; do
	names "$flag" "$man_text" || { echo "FAIL: $flag (from --help) is not in $man_page"; fail=1; }
	names "$flag" "$doc_text" || { echo "FAIL: $flag (from --help) is not in $doc"; fail=1; }
done
echo "flags in --help: ${flags[*]}"

exit_section=$(awk '/^\.SH /{in_section = ($0 == ".SH EXIT STATUS"); next} in_section' "$man_page")
for status in 0 1 2; do
	grep -qx "\.B $status" <<<"$exit_section" ||
		{ echo "FAIL: the man page's EXIT STATUS has no entry for $status"; fail=1; }
done
awk '/^## /{in_section = ($0 == "## Exit status"); next} in_section' "$doc" |
	grep -q 'fcgi-responder(8)' ||
	{ echo "FAIL: $doc's Exit status section does not point to fcgi-responder(8)"; fail=1; }
exit "$fail"
