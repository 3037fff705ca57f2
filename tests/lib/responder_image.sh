# shellcheck shell=bash
# Shared by the tests that build the responder's image as users do:
# `build_responder_image RESPONDER WORK IMAGE` builds deploy/Containerfile
# with buildah around the built RESPONDER, as IMAGE, in a vfs store of the
# test's own under WORK (chroot isolation: no container runtime runs on
# this machine), and leaves the buildah command that reaches that store in
# the array `buildah`.
build_responder_image() {
	local responder=$1 work=$2 image=$3
	local containerfile
	containerfile=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../../deploy/Containerfile")
	buildah=(buildah --root "$work/storage" --runroot "$work/runroot" --storage-driver vfs)
	mkdir -p "$work/context"
	cp "$responder" "$work/context/fcgi-responder"
	"${buildah[@]}" build --quiet --isolation chroot -f "$containerfile" -t "$image" "$work/context" >/dev/null
}
