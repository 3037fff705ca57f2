#!/usr/bin/env bash
# kube_play_result.sh GUEST: the outcome of `podman kube play` on
# deploy/kubernetes/deployment.yaml, which the container-engine test's
# guest (its results folder GUEST) tried after its other steps: passes when
# each pod answered exactly on its port, fails on a wrong answer or any
# error of the engine's, and is skipped (77) only when the guest did not
# boot (see docs/scaling.md).
set -euo pipefail
result=$1/kube_play.txt
if [ ! -e "$result" ]; then
	[ -e "$1/booted" ] || { echo "SKIP: the guest did not boot"; exit 77; }
	echo "FAIL: the guest never reached podman kube play"
	exit 1
fi
read -r outcome reason <"$result"
case $outcome in
pass) echo "podman kube play: each pod answered exactly" ;;
*) echo "FAIL: $reason"; exit 1 ;;
esac
