#!/usr/bin/env bash
# Builds the image deploy/Containerfile describes with buildah (chroot
# isolation, vfs storage of the test's own: nothing here can run a
# container runtime), exports it as an OCI archive, and checks its one
# layer holds the responder alone, a static program, with the image set to
# run it unprivileged. Then runs the responder from the exported tree,
# chrooted there as the image's user, with the image's entrypoint and the
# arguments deploy/kubernetes gives it (a loopback address in place of
# 0.0.0.0), and checks it answers exactly and exits 0 on SIGTERM, within the
# time the Deployment allows. Usage: container_test.sh RESPONDER
set -euo pipefail
responder=$(realpath "$1")
deployment=$(realpath "$(dirname "$0")/../../deploy/kubernetes/deployment.yaml")
run=$(mktemp -d /tmp/cgi-container-XXXXXX)
pid=
trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true; rm -rf "$run"' EXIT
image=localhost/fcgi-responder-test

# shellcheck source=../lib/fastcgi_answers.sh
. "$(dirname "$0")/../lib/fastcgi_answers.sh"
# shellcheck source=../lib/staging.sh
. "$(dirname "$0")/../lib/staging.sh"
# shellcheck source=../lib/responder_image.sh
. "$(dirname "$0")/../lib/responder_image.sh"

# The image needs a static program: nothing else is in it.
readelf --program-headers --dynamic "$responder" >"$run/elf"
if grep -q 'INTERP\|NEEDED' "$run/elf"; then
	echo "FAIL: $responder is not a static program"
	exit 1
fi

build_responder_image "$responder" "$run" "$image"
config=$("${buildah[@]}" inspect --type image --format \
	'{{.OCIv1.Config.User}} {{.OCIv1.Config.Entrypoint}} {{.OCIv1.Config.StopSignal}} {{.OCIv1.Config.ExposedPorts}}' "$image")
expect 'image config' '65532:65532 [/fcgi-responder] SIGTERM map[9000/tcp:{}]' "$config"
"${buildah[@]}" push --quiet "$image" "oci-archive:$run/image.tar"
"${buildah[@]}" rmi "$image" >/dev/null

# The archive's blobs: JSON for the index, manifest and config, and one
# gzipped tar per layer.
mkdir "$run/archive" "$run/tree"
tar -xf "$run/image.tar" -C "$run/archive"
layers=()
for blob in "$run"/archive/blobs/sha256/*; do
	! gzip -t "$blob" 2>/dev/null || layers+=("$blob")
done
expect 'layers' 1 "${#layers[@]}"
expect 'layer contents' fcgi-responder "$(tar -tzf "${layers[0]}" | sort)"
tar -xzf "${layers[0]}" -C "$run/tree"
expect 'responder in the image' "$(sha256sum <"$responder")" "$(sha256sum <"$run/tree/fcgi-responder")"
expect 'responder mode' 555 "$(stat -c %a "$run/tree/fcgi-responder")"

# The Deployment's stop budget: its preStop sleep and the responder's own
# grace on SIGTERM, as its --help states it, must fit in the pod's grace.
grace=$(sed -n 's/^ *terminationGracePeriodSeconds: \([0-9]*\)$/\1/p' "$deployment")
pre_stop=$(sed -n '/preStop:/,/seconds:/s/^ *seconds: \([0-9]*\)$/\1/p' "$deployment")
responder_grace=$("$responder" --help | sed -n 's/.*(at most \([0-9]*\) s).*/\1/p')
if [ -z "$grace" ] || [ -z "$pre_stop" ] || [ -z "$responder_grace" ] ||
	[ $((pre_stop + responder_grace)) -ge "$grace" ]; then
	echo "FAIL: terminationGracePeriodSeconds '$grace' leaves no room for preStop '$pre_stop' s and the responder's '$responder_grace' s"
	fail=1
fi

# Run as the image would, from the exported tree alone, with the
# Deployment's arguments.
port=$(free_port)
read -r -a args <<<"$(sed -n 's/^ *args: \[\(.*\)\]$/\1/p' "$deployment" | tr -d '",')"
expect 'Deployment listens on' 0.0.0.0:9000 "${args[1]-}"
args[1]=127.0.0.1:$port
# The metrics where the pod's annotation and its metrics port say, moved to
# a free loopback port.
metrics_port=$(free_port)
annotated=$(sed -n 's/^ *prometheus.io\/port: "\([0-9]*\)"$/\1/p' "$deployment")
declared=$(sed -n '/- name: metrics/{n;s/^ *containerPort: \([0-9]*\)$/\1/p}' "$deployment")
expect 'metrics port declared' "$annotated" "$declared"
for i in "${!args[@]}"; do
	if [ "${args[$i]}" = --metrics-listen ]; then
		expect 'Deployment serves metrics on' "0.0.0.0:$annotated" "${args[$((i + 1))]-}"
		args[i + 1]=127.0.0.1:$metrics_port
	fi
done
chroot --userspec=65532:65532 "$run/tree" /fcgi-responder "${args[@]}" >"$run/log" 2>&1 &
pid=$!
for _ in $(seq 100); do
	(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
	sleep 0.05
done
expect_fastcgi_answers "127.0.0.1:$port"
expect_metrics "127.0.0.1:$metrics_port"
expect 'user' 65532 "$(ps -o uid= -p "$pid" | tr -d ' ')"

expect_exit_0_on_sigterm "$pid"
pid=
if [ "$fail" -ne 0 ]; then
	cat "$run/log"
	exit 1
fi
echo "container image: the responder alone, static, and it answered from the exported tree"
