#!/usr/bin/env bash
# Runs Debian's lintian over the package the package test built (folder $1),
# at every level down to pedantic, and fails on any error or warning. The
# package's own overrides file says which tag it overrides and why.
set -euo pipefail
shopt -s nullglob
command -v lintian >/dev/null || { echo "lintian is not installed: tools/need-packages lintian"; exit 1; }
debs=("$1"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "want one .deb in $1, found ${#debs[@]}"; exit 1; }
lintian --pedantic --display-info --fail-on error,warning "${debs[0]}"
