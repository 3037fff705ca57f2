#!/usr/bin/env bash
# Follows the deploy steps of docs/deploying.md on this machine, read from
# that file, with the package the package test built (the one .deb in
# folder $1): installs it as "The package" says, then for lighttpd, Apache
# httpd and nginx + fcgiwrap in turn runs that server's row of "The
# servers", which enables its config and starts the system's own service,
# checks the programs answer on http://127.0.0.1/, and stops it again. apt
# may not upgrade meanwhile: what the steps install must be installed
# already, bar the package. It changes the
# system's /etc and /run, so it runs only as root on a machine where none of
# these servers runs, port 80 is free and the package is not installed
# (otherwise it is skipped, exit 77), and it puts back what it changed.
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "$0")" && pwd)
doc=$here/../../docs/deploying.md
# shellcheck source=../lib/doc_steps.sh
. "$here/../lib/doc_steps.sh"
debs=("$1"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "want one .deb in $1, found ${#debs[@]}"; exit 1; }
deb=${debs[0]}
# The steps, read first, so that a document whose steps changed shape, one
# this test no longer knows how to follow, fails it wherever it runs.
doc_changed() {
	echo "FAIL: $1 in $doc changed: $2"
	exit 1
}
install_step=$(doc_block "$doc" 'The package' 'The package' | grep '^apt-get install -y --reinstall \./' || true)
[ -n "$install_step" ] || doc_changed 'the package install step' "$(doc_block "$doc" 'The package' 'The package')"
server_row() {
	doc_row_code "$doc" 'The servers' "$1"
}
mapfile -t lighttpd_steps < <(server_row 'lighttpd, mod_cgi')
mapfile -t apache_steps < <(server_row "Apache httpd, mod_cgid (event MPM, Debian's default)")
# `apt install ... && service fcgiwrap start`, add `include ...;` to a
# `server` block (e.g. in `SITE`), `service nginx start`.
mapfile -t nginx_steps < <(server_row 'nginx through fcgiwrap')
[ ${#lighttpd_steps[@]} -eq 1 ] || doc_changed 'the row for lighttpd' "${lighttpd_steps[*]}"
[ ${#apache_steps[@]} -eq 1 ] || doc_changed 'the row for Apache with mod_cgid' "${apache_steps[*]}"
[[ ${#nginx_steps[@]} -eq 5 && ${nginx_steps[0]} == 'apt install '*' && service fcgiwrap start' &&
	${nginx_steps[1]} == 'include snippets/'*';' && ${nginx_steps[2]} == server &&
	${nginx_steps[3]} == /etc/nginx/* && ${nginx_steps[4]} == 'service nginx start' ]] ||
	doc_changed 'the row for nginx through fcgiwrap' "${nginx_steps[*]}"
nginx_include=${nginx_steps[1]}
nginx_site=${nginx_steps[3]}
deb_path=${install_step#apt-get install -y --reinstall }
[ "$(basename "$deb_path")" = "$(basename "$deb")" ] ||
	doc_changed 'the package install step' "it names $(basename "$deb_path"), the build made $(basename "$deb")"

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

# What the nginx row installs with apt is installed already (./check
# installs it), so that step changes nothing but apt's marks, put back below.
apt_install=${nginx_steps[0]%% && *}
read -ra apt_packages <<<"${apt_install#apt install }"
for package in "${apt_packages[@]}"; do
	dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
		{ echo "FAIL: $package is not installed: tools/need-packages ${apt_packages[*]}"; exit 1; }
done
mapfile -t auto_packages < <(apt-mark showauto "${apt_packages[@]}")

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
	cp -p "$backup/$(basename "$nginx_site")" "$nginx_site"
	[ ${#auto_packages[@]} -eq 0 ] || apt-mark auto "${auto_packages[@]}" >/dev/null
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

# A step as a reader runs it, with apt never upgrading what is installed.
printf 'APT::Get::Upgrade "false";\n' >"$backup/apt.conf"
step() {
	run env APT_CONFIG="$backup/apt.conf" sh -c "$1" </dev/null
}

# The package where the install step looks for it, in a checkout's place.
checkout=$backup/checkout
mkdir -p "$checkout/$(dirname "$deb_path")"
cp "$deb" "$checkout/$deb_path"
(cd "$checkout" && step "$install_step")

step "${lighttpd_steps[0]}"
check_server lighttpd ""
run service lighttpd stop

apache_log=/var/log/apache2/error.log
apache_log_size=$(stat -c %s "$apache_log" 2>/dev/null || echo 0)
step "${apache_steps[0]}"
check_server apache2 error1
run service apache2 stop
if grep -q AH00671 "$backup/steps.log" ||
	tail -c +"$((apache_log_size + 1))" "$apache_log" 2>/dev/null | grep -q AH00671; then
	echo "FAIL apache2 warns of an overlapping alias (AH00671)"
	fail=1
fi

step "${nginx_steps[0]}"
[ -S /run/fcgiwrap.socket ] || { echo "FAIL fcgiwrap's socket is missing"; fail=1; }
sed -i "s|^\tserver_name _;|&\n\t$nginx_include|" "$nginx_site"
grep -qF "$nginx_include" "$nginx_site" || { echo "FAIL cannot add the include"; fail=1; }
step "${nginx_steps[4]}"
check_server nginx ""
run service nginx stop
run service fcgiwrap stop

exit "$fail"
