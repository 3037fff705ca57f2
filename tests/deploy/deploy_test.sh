#!/usr/bin/env bash
# Follows the README's deploy steps on this machine with the package the
# package test built (the one .deb in folder $1): installs it, then for lighttpd, Apache httpd and nginx + fcgiwrap
# in turn enables its config, starts the system's own service, checks the
# programs answer on http://127.0.0.1/, and stops it again. It changes the
# system's /etc and /run, so it runs only as root on a machine where none of
# these servers runs, port 80 is free and the package is not installed
# (otherwise it is skipped, exit 77), and it puts back what it changed.
set -euo pipefail
shopt -s nullglob
debs=("$1"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "want one .deb in $1, found ${#debs[@]}"; exit 1; }
deb=${debs[0]}
skip() {
	echo "skipped: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root"
! dpkg-query -W -f='${Status}' cgi-calculators 2>/dev/null | grep -q 'ok installed' ||
	skip "cgi-calculators is already installed"
! (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null || skip "port 80 is taken"
for pidfile in /run/lighttpd.pid /run/apache2/apache2.pid /run/nginx.pid /run/fcgiwrap.pid; do
	[ ! -s "$pidfile" ] || ! kill -0 "$(cat "$pidfile")" 2>/dev/null || skip "$pidfile names a running server"
done

nginx_site=/etc/nginx/sites-available/default
backup=$(mktemp -d)
cp -p "$nginx_site" "$backup/"
cgid_was_enabled=no
[ ! -e /etc/apache2/mods-enabled/cgid.load ] || cgid_was_enabled=yes
cleanup() {
	set +e
	service nginx stop >/dev/null 2>&1
	service fcgiwrap stop >/dev/null 2>&1
	service apache2 stop >/dev/null 2>&1
	service lighttpd stop >/dev/null 2>&1
	lighty-disable-mod cgi-calculators >/dev/null 2>&1
	a2disconf -q cgi-calculators >/dev/null 2>&1
	[ "$cgid_was_enabled" = yes ] || a2dismod -q cgid >/dev/null 2>&1
	cp -p "$backup/default" "$nginx_site"
	rm -rf "$backup"
	dpkg --purge cgi-calculators >/dev/null
}
trap cleanup EXIT

fail=0
run() {
	echo "+ $*"
	"$@" 2>&1 | tee -a "$backup/steps.log"
	return "${PIPESTATUS[0]}"
}
# Checks what the server on port 80 answers; a GET to formcalc is where
# the servers differ (Apache sets no CONTENT_LENGTH).
check_server() {
	local name=$1 formcalc_get=$2
	for _ in $(seq 100); do
		curl -s -o /dev/null --max-time 2 http://127.0.0.1/ && break
		sleep 0.1
	done
	local -a cases=(
		"querycalc|7.000000|$(curl -s --max-time 10 'http://127.0.0.1/cgi-bin/querycalc?3+4')"
		"formcalc POST|7.000000|$(curl -s --max-time 10 --data-binary 3+4 http://127.0.0.1/cgi-bin/formcalc)"
		"formcalc GET|$formcalc_get|$(curl -s --max-time 10 http://127.0.0.1/cgi-bin/formcalc)"
		"greeter|GREETER:CGI hello!|$(curl -s --max-time 10 http://127.0.0.1/cgi-bin/greeter | sed -n 's/<TITLE>\(.*\)<\/TITLE>/\1/p')"
		"greeter type|text/html; charset=gb2312|$(curl -s -o /dev/null -w '%{content_type}' --max-time 10 http://127.0.0.1/cgi-bin/greeter)"
		"querycalc type|text/html|$(curl -s -o /dev/null -w '%{content_type}' --max-time 10 'http://127.0.0.1/cgi-bin/querycalc?3+4')"
	)
	local entry what want got
	for entry in "${cases[@]}"; do
		IFS='|' read -r what want got <<<"$entry"
		if [ "$got" != "$want" ]; then
			echo "FAIL $name, $what: want '$want', got '$got'"
			fail=1
		fi
	done
}

run dpkg -i "$deb"

run lighty-enable-mod cgi-calculators
run service lighttpd start
check_server lighttpd ""
run service lighttpd stop

apache_log=/var/log/apache2/error.log
apache_log_size=$(stat -c %s "$apache_log" 2>/dev/null || echo 0)
run a2enmod cgid
run a2enconf cgi-calculators
run service apache2 start
check_server apache2 error1
run service apache2 stop
if grep -q AH00671 "$backup/steps.log" ||
	tail -c +"$((apache_log_size + 1))" "$apache_log" 2>/dev/null | grep -q AH00671; then
	echo "FAIL apache2 warns of an overlapping alias (AH00671)"
	fail=1
fi

run service fcgiwrap start
[ -S /run/fcgiwrap.socket ] || { echo "FAIL fcgiwrap's socket is missing"; fail=1; }
sed -i 's|^\tserver_name _;|&\n\tinclude snippets/cgi-calculators.conf;|' "$nginx_site"
grep -q 'include snippets/cgi-calculators.conf;' "$nginx_site" || { echo "FAIL cannot add the include"; fail=1; }
run service nginx start
check_server nginx ""
run service nginx stop
run service fcgiwrap stop

exit "$fail"
