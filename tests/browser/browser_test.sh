#!/usr/bin/env bash
# Runs the try-it page's browser test against ./serve on a free port.
# Screenshots of failures go to the folder given as $1.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib/serve.sh
source "$(dirname "$0")/../lib/serve.sh"
start_staging
start_serve
status=0
BASE_URL=$base SCREENSHOT_DIR=${1:-$staging_root/build/screenshots} \
	node --test "$staging_root/tests/browser/try_page.test.mjs" || status=$?
stop_serve || true
exit "$status"
