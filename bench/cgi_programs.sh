# Sourced by bench/cgi.sh and the page-fault test: the floor and the three
# programs as the benchmark starts them, each with the environment a server
# would set for its request (the body on standard input is always "3+4"):
# each program for a GET and for a POST with a body.
# name | path inside a build folder | environment
cgi_programs=(
	"floor|bench/cgi-bin/floor|QUERY_STRING=3+4"
	"greeter|cgi-bin/greeter|QUERY_STRING="
	"querycalc|cgi-bin/querycalc|QUERY_STRING=3+4"
	"formcalc|cgi-bin/formcalc|CONTENT_LENGTH=3 REQUEST_METHOD=POST"
	"greeter, POST|cgi-bin/greeter|QUERY_STRING= CONTENT_LENGTH=3 REQUEST_METHOD=POST"
	"querycalc, POST|cgi-bin/querycalc|QUERY_STRING=3+4 CONTENT_LENGTH=3 REQUEST_METHOD=POST"
	"formcalc, GET|cgi-bin/formcalc|REQUEST_METHOD=GET"
)
