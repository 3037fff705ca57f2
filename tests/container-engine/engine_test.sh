#!/usr/bin/env bash
# engine_test.sh RESPONDER CGI_BIN WORK: the responder's image, built from
# deploy/Containerfile with buildah here, run by a real container engine
# (podman with crun) inside a User-Mode Linux guest (tests/lib/guest_boot.sh),
# with the settings deploy/kubernetes/deployment.yaml gives it
# (in_engine.py says what it checks), and the CGI programs of CGI_BIN
# behind busybox httpd in an image of their own (cgi-host.Containerfile).
# The images travel to the guest as an
# archive under WORK; the guest's results land in WORK/guest, its figures in
# WORK/guest/figures.txt, each also printed as a CTest measurement.
# ENGINE_TEST_DEPLOYMENT names another Deployment manifest to read the
# settings from (default: deploy/kubernetes/deployment.yaml), e.g. one with
# a lower memory limit, to see the test fail on it; it is copied to
# WORK/deployment.yaml, which the guest sees wherever the manifest was.
# WORK may be anywhere: the guest sees it, and the source tree, at their
# own paths (guest_boot.sh).
# Exit 77 (skipped) only when the guest cannot boot here.
set -euo pipefail
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
source=$(realpath "$here/../..")
responder=$(realpath "$1")
cgi_bin=$(realpath "$2")
work=$(realpath -m "$3")
deployment=$(realpath "${ENGINE_TEST_DEPLOYMENT:-$source/deploy/kubernetes/deployment.yaml}")
image=localhost/fcgi-responder:engine-test
cgi_image=localhost/cgi-host:engine-test
# shellcheck source-path=SCRIPTDIR source=../lib/responder_image.sh
. "$(dirname "$0")/../lib/responder_image.sh"

# Nothing of an earlier run may pass for this one (the kube play result
# among it).
rm -rf "$work/build" "$work/image.tar" "$work/cgi-host.tar" "$work/guest" "$work/deployment.yaml"
mkdir -p "$work/build"
cp "$deployment" "$work/deployment.yaml"
trap 'rm -rf "$work/build"' EXIT
build_responder_image "$responder" "$work/build" "$image"
# A docker archive keeps the image's name, so the guest's `podman load`
# needs no tag of its own.
"${buildah[@]}" push --quiet "$image" "docker-archive:$work/image.tar:$image"
busybox=$(command -v busybox || true)
if [ -n "$busybox" ] && ! readelf --program-headers "$busybox" | grep -q INTERP; then
	mkdir "$work/build/cgi-host" "$work/build/cgi-host/cgi-bin"
	cp "$busybox" "$work/build/cgi-host/busybox"
	cp "$cgi_bin/greeter" "$cgi_bin/querycalc" "$cgi_bin/formcalc" "$work/build/cgi-host/cgi-bin/"
	"${buildah[@]}" build --quiet --isolation chroot -f "$here/cgi-host.Containerfile" -t "$cgi_image" \
		"$work/build/cgi-host" >/dev/null
	"${buildah[@]}" push --quiet "$cgi_image" "docker-archive:$work/cgi-host.tar:$cgi_image"
else
	echo "FAIL: no static busybox (Debian's busybox-static) to serve the CGI programs in a container"
	exit 1
fi
rm -rf "$work/build"

tcp_mem=$(tr -s '\t ' '  ' </proc/sys/net/ipv4/tcp_mem)
status=0
"$source/tests/lib/guest_boot.sh" --seconds 420 "$work/guest" "$here/in_engine.py" \
	--source "$source" --archive "$work/image.tar" --image "$image" \
	--cgi-archive "$work/cgi-host.tar" --cgi-image "$cgi_image" \
	--deployment "$work/deployment.yaml" --tcp-mem "$tcp_mem" || status=$?
if [ -e "$work/guest/figures.txt" ]; then
	while read -r name value; do
		type=text/string
		[[ $value =~ ^[0-9]+([.][0-9]+)?$ ]] && type=numeric/double
		echo "<DartMeasurement name=\"$name\" type=\"$type\">$value</DartMeasurement>"
	done <"$work/guest/figures.txt"
fi
exit "$status"
