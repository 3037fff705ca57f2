#!/usr/bin/env bash
# Unpacks Debian's merecat into FOLDER, its program then at
# FOLDER/root/usr/sbin/merecat, fetching the package only the first time.
# It is never installed: it conflicts with apache2-utils, so installing it
# would remove apache2 and h2o, which the other tests run.
set -euo pipefail
folder=$(realpath -m "$1")
program=$folder/root/usr/sbin/merecat
if [ ! -x "$program" ]; then
	mkdir -p "$folder"
	cd "$folder"
	compgen -G 'merecat_*.deb' >/dev/null || apt-get download -q merecat
	dpkg-deb -x merecat_*.deb root
fi
# Its libraries come from Debian packages that can be installed (./check
# does); say which one is missing rather than fail when a server starts.
if missing=$(ldd "$program" | grep 'not found'); then
	echo "merecat needs libraries that are not installed:" >&2
	echo "$missing" >&2
	exit 1
fi
