# Sourced by the tests that run a document's steps as a reader would
# (tests/deploy, tests/system): they take the steps out of the document
# instead of keeping a copy, so the document and the test cannot drift
# apart. A section is named by its heading's text without the #s, and runs
# to the next heading of any level; lines inside code blocks are never
# headings.

# The awk prelude that sets in_section for the section named by the awk
# variable `section`; its $0 is awk's, not the shell's.
# shellcheck disable=SC2016
doc_section_awk='
	/^```/ { in_code = !in_code }
	!in_code && /^#+ / {
		heading = $0
		sub(/^#+ /, "", heading)
		in_section = (heading == section)
	}'

# The lines of the ```sh block after the first line holding AFTER (the
# heading itself will do), in section SECTION of FILE.
# Usage: doc_block FILE SECTION AFTER
doc_block() {
	awk -v section="$2" -v after="$3" "$doc_section_awk"'
		!in_section { next }
		!found && index($0, after) { found = 1; next }
		found == 1 && $0 == "```sh" { found = 2; next }
		found == 2 && $0 == "```" { exit }
		found == 2 { print }' "$1"
}

# The prose of the paragraph that begins with START, on one line.
# Usage: doc_paragraph FILE SECTION START
doc_paragraph() {
	awk -v section="$2" -v start="$3" "$doc_section_awk"'
		in_section && index($0, start) == 1 { found = 1 }
		found && $0 == "" { exit }
		found { printf "%s ", $0 }' "$1"
}

# The `quoted` spans of the second cell of the table row whose first cell
# is NAME, one a line.
# Usage: doc_row_code FILE SECTION NAME
doc_row_code() {
	awk -v section="$2" -v name="$3" "$doc_section_awk"'
		in_section && index($0, "| " name " | ") == 1 {
			cell = substr($0, length(name) + 6)
			sub(/ \|$/, "", cell)
			while (match(cell, /`[^`]*`/)) {
				print substr(cell, RSTART + 1, RLENGTH - 2)
				cell = substr(cell, RSTART + RLENGTH)
			}
			exit
		}' "$1"
}
