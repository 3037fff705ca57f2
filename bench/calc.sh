#!/bin/sh
# querycalc's work as a POSIX shell CGI script, for comparison: awk reads a
# number, takes the next character as the operator and prints with %f.
printf 'content-type:text/html\n\n'
printf '%s' "${QUERY_STRING-}" | awk '
{
	if (match($0, /^[ \t]*[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?/)) {
		left = substr($0, 1, RLENGTH) + 0
		op = substr($0, RLENGTH + 1, 1)
		right = substr($0, RLENGTH + 2) + 0
		if (op == "+") { printf "%f", left + right; answered = 1 }
		else if (op == "-") { printf "%f", left - right; answered = 1 }
	}
}
END { if (!answered) printf "error" }'
