#!/usr/bin/env bash
# Runs the try-it page's browser test against ./serve on a free port.
# Screenshots of failures go to the folder given as $1.
set -euo pipefail
source "$(dirname "$0")/../serve/serve_helper.sh"
start_serve
status=0
BASE_URL=$base SCREENSHOT_DIR=${1:-$serve_root/build/screenshots} \
	node --test "$serve_root/tests/browser/try_page.test.mjs" || status=$?
stop_serve || true
exit "$status"
