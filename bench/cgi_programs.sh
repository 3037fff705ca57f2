# Sourced by bench/cgi.sh and the page-fault test: the floor and the three
# programs as the benchmark starts them, each with the environment a server
# would set for its request (the body on standard input is always "3+4").
# name | path inside a build folder | environment
cgi_programs=(
	"floor|bench/cgi-bin/floor|QUERY_STRING=3+4"
	"greeter|cgi-bin/greeter|QUERY_STRING="
	"querycalc|cgi-bin/querycalc|QUERY_STRING=3+4"
	"formcalc|cgi-bin/formcalc|CONTENT_LENGTH=3 REQUEST_METHOD=POST"
)
