#!/usr/bin/env bash
# reproducible_test.sh SOURCE WORK [PRESET]
#
# Builds the package twice from the commit SOURCE has checked out, as a
# user or a distribution would rebuild it to check a binary against its
# source: two clones in WORK at different paths (the second with a blank
# in each of its last two folders), the second's files dated another day,
# built in another time zone and locale, each with the PRESET
# (serve by default; serve-arm64 for the arm64 package) and cpack, the way
# docs/deploying.md builds the package. SOURCE_DATE_EPOCH is left unset, so
# the package's own choice of a date is what is tested. Fails unless the
# two .deb files are the same bytes, and then says which members differ
# and how; fails too if a member of the package is dated other than the
# commit's time. Both build under umask 022, as Debian's builders do: the
# .deb's own members take their modes from it.
set -euo pipefail
source=$(realpath "$1")
work=$(realpath -m "$2")
preset=${3:-serve}
commit=$(git -C "$source" rev-parse HEAD)
commit_time=$(git -C "$source" log -1 --format=%ct HEAD)
rm -rf "$work"
mkdir -p "$work"

first=$work/first/cgi-calculators
second="$work/second clone/cgi calculators"
clone() {
	git clone -q --no-hardlinks "$source" "$1"
	git -C "$1" checkout -q --detach "$commit"
}
# Builds the package in clone $1; the rest is the environment to build in.
build() {
	local clone=$1 log
	shift
	log="$work/$(basename "$(dirname "$clone")").log"
	(
		cd "$clone"
		unset SOURCE_DATE_EPOCH
		for setting; do
			export "${setting?}"
		done
		umask 022
		cmake --preset "$preset" &&
			cmake --build --preset "$preset" &&
			cpack --config "build/$preset/CPackConfig.cmake"
	) >"$log" 2>&1 || {
		tail -40 "$log"
		echo "FAIL: the build in $clone failed"
		exit 1
	}
}
clone "$first"
build "$first" TZ=UTC LC_ALL=C.UTF-8
# A clone made another day: every file it checked out dated then.
clone "$second"
find "$second" -exec touch -h -d '2011-11-11 11:11:11 UTC' {} +
build "$second" TZ=Pacific/Kiritimati LC_ALL=C

debs_of() {
	local found=("$1/build/$preset/package/"*.deb)
	if [ ${#found[@]} -ne 1 ] || [ ! -e "${found[0]}" ]; then
		echo "FAIL: want one .deb in $1/build/$preset/package, found ${found[*]}"
		exit 1
	fi
	echo "${found[0]}"
}
one=$(debs_of "$first")
two=$(debs_of "$second")
echo "built $(basename "$one") twice: $(sha256sum <"$one" | cut -c1-64) and $(sha256sum <"$two" | cut -c1-64)"

status=0
# Every member dated the commit's time: a date from the build would make
# the bytes depend on when the package was built.
dates=$(dpkg-deb --fsys-tarfile "$one" | TZ=UTC tar -tv --full-time | awk '{print $4 " " $5}' | sort -u)
want=$(TZ=UTC date -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')
if [ "$dates" != "$want" ]; then
	echo "FAIL: the package's files are not all dated $want (the commit's time, UTC):"
	echo "$dates"
	status=1
fi

if cmp -s "$one" "$two"; then
	exit "$status"
fi
echo "FAIL: the two packages differ"
# Which part differs, down to the files.
for deb in "$one" "$two"; do
	dir=$work/unpacked-$([ "$deb" = "$one" ] && echo first || echo second)
	mkdir -p "$dir"
	(cd "$dir" && ar x "$deb")
	ar tv "$deb" >"$dir/members.txt"
	dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time --numeric-owner >"$dir/data-listing.txt"
	dpkg-deb -e "$deb" "$dir/control"
	dpkg-deb -x "$deb" "$dir/files"
done
a=$work/unpacked-first
b=$work/unpacked-second
diff "$a/members.txt" "$b/members.txt" || true
for member in "$a"/*.tar.*; do
	cmp -s "$member" "$b/$(basename "$member")" || echo "member $(basename "$member") differs"
done
diff "$a/data-listing.txt" "$b/data-listing.txt" || true
diff -r "$a/control" "$b/control" || true
diff -rq "$a/files" "$b/files" || true
exit 1
