# Shared by the shell tests that start a responder the way a deployment
# does: `expect` records a mismatch in $fail, and `expect_fastcgi_answers`
# sends one request to each program through cgi-fcgi and checks the reply.
fail=0
expect() {
	local name=$1 want=$2 got=$3
	if [ "$got" != "$want" ]; then
		printf 'FAIL %s:\n  want %q\n  got  %q\n' "$name" "$want" "$got"
		fail=1
	fi
}

# One request through FastCGI: the body, then the environment.
fastcgi_request() {
	local address=$1 body=$2
	shift 2
	printf '%s' "$body" | env -i "$@" cgi-fcgi -bind -connect "$address"
}

# expect_fastcgi_answers ADDRESS: a Unix socket path or HOST:PORT.
expect_fastcgi_answers() {
	local address=$1 header=$'content-type:text/html\n\n'
	expect 'querycalc' "${header}7.000000" \
		"$(fastcgi_request "$address" '' REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/querycalc QUERY_STRING=3+4)"
	expect 'formcalc' "${header}7.500000" \
		"$(fastcgi_request "$address" '10-2.5' REQUEST_METHOD=POST SCRIPT_NAME=/cgi-bin/formcalc CONTENT_LENGTH=6)"
	expect 'greeter title' '<TITLE>GREETER:CGI hello!</TITLE>' \
		"$(fastcgi_request "$address" '' REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/greeter | sed -n 4p)"
}
