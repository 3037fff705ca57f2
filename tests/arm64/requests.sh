#!/bin/sh
# requests.sh CGI_DIR SOCKET [CAPTURES]: the arm64 test's table of requests,
# asked of the programs in CGI_DIR and of a responder listening on the
# Unix socket SOCKET (through cgi-fcgi), one line each:
#   answer NAME EXIT_STATUS STDERR_BYTES HEX_OF_THE_ANSWER
# then the captured server environments (CAPTURES, a script of `replay`
# lines that capture_table.sh writes), each replayed to each program.
# Plain POSIX sh: the host runs it on its own programs, the guest (busybox)
# on the arm64 ones, and the test compares the two outputs line by line.
set -u
cgi_dir=$1
socket=$2
captures=${3-}
scratch=${TMPDIR:-/tmp}/arm64-requests.$$
mkdir -p "$scratch"

hex() {
	od -An -tx1 -v | tr -d ' \n'
}
report() {
	printf 'answer %s %s %s %s\n' "$(printf '%s' "$1" | tr ' ' '_')" "$2" "$(($(wc -c <"$scratch/err")))" \
		"$(hex <"$scratch/out")"
}
# cgi NAME PROGRAM BODY [NAME=VALUE...]: the program run as a server runs
# it, with exactly that environment and BODY on standard input.
cgi() {
	name=$1 program=$2
	printf '%s' "$3" >"$scratch/in"
	shift 3
	env -i "$@" "$cgi_dir/$program" <"$scratch/in" >"$scratch/out" 2>"$scratch/err"
	report "$name" $?
}
# replay NAME PROGRAM INPUT [NAME=VALUE...]: a captured environment, and
# the standard input captured with it (a file beside CAPTURES).
replay() {
	name=$1 program=$2 input=$3
	shift 3
	env -i "$@" "$cgi_dir/$program" <"$(dirname "$captures")/$input" >"$scratch/out" 2>"$scratch/err"
	report "$name" $?
}
# fcgi NAME BODY [NAME=VALUE...]: the same through the responder.
fcgi() {
	name=$1
	printf '%s' "$2" >"$scratch/in"
	shift 2
	env -i "$@" cgi-fcgi -bind -connect "$socket" <"$scratch/in" >"$scratch/out" 2>"$scratch/err"
	report "$name" $?
}

get='REQUEST_METHOD=GET'
cgi greeter greeter '' "$get"
cgi greeter_full_environment greeter '' GATEWAY_INTERFACE=CGI/1.1 "$get" SERVER_PROTOCOL=HTTP/1.1 \
	SCRIPT_NAME=/cgi-bin/greeter QUERY_STRING=
# Every kind of number the expression reads and every kind of result it
# gives: rounding to single precision, signed zeros, overflow to
# infinity, NaN operands with and without a sign, and NaN made by
# infinities that cancel, which the two architectures' floating point
# signs differently.
for query in 3+4 10-2.5 3+-4 16777216+1 0-0.0000001 0.0078125+0 1e10+1 3e38+3e38 -3e38-3e38 \
	1e39+0 nan+1 -nan-1 nan+-nan -nan+nan 'nan(0x7f)+-nan(1)' inf-inf -inf+inf inf+-inf -inf-inf \
	inf-nan 0x10+1 0x1p-149+0 1e-45-0 -0+-0 1e2+2 5+ ' 5+ 3' 5+3abc '5 +3' 1e+2 5*3 5 3%2B4 ''; do
	cgi "querycalc[$query]" querycalc '' "$get" "QUERY_STRING=$query"
done
cgi querycalc_unset_query querycalc '' "$get"
for body in 3+4 10-2.5 inf-inf -inf+inf nan+1 '5*3' ''; do
	cgi "formcalc[$body]" formcalc "$body" REQUEST_METHOD=POST "CONTENT_LENGTH=${#body}"
done
for length in '' 0 -1 abc 3 99999999999999999999; do
	cgi "formcalc_length[$length]" formcalc '3+4' REQUEST_METHOD=POST "CONTENT_LENGTH=$length"
done
cgi formcalc_no_length formcalc '3+4' REQUEST_METHOD=POST

responder=/cgi-bin
fcgi responder_greeter '' "$get" "SCRIPT_NAME=$responder/greeter"
for query in 3+4 inf-inf -nan-1 16777216+1 5*3; do
	fcgi "responder_querycalc[$query]" '' "$get" "SCRIPT_NAME=$responder/querycalc" "QUERY_STRING=$query"
done
for body in 10-2.5 inf-inf; do
	fcgi "responder_formcalc[$body]" "$body" REQUEST_METHOD=POST "SCRIPT_NAME=$responder/formcalc" \
		"CONTENT_LENGTH=${#body}"
done
fcgi responder_unknown_program '' "$get" "SCRIPT_NAME=$responder/nothing"

# shellcheck disable=SC1090 # written by capture_table.sh
[ -z "$captures" ] || . "$captures"
rm -rf "$scratch"
