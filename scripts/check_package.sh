#!/usr/bin/env bash
# Builds the Debian package and checks it: the manual page describes every option the program lists;
# the package installs with dpkg -i into a fresh Debian root holding only the essential packages,
# the libraries the package declares, systemd and man; there the installed program runs, each unit
# passes systemd-analyze verify, man renders the page, and the package purges cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/package.sh
dir=build-package
deb=$(echo "$dir"/corvane_*.deb)
ddeb=$(echo "$dir"/corvane-dbgsym_*.ddeb)
fail() { echo "package check: $*" >&2; exit 1; }

python3 scripts/check_manpage.py "$dir/corvane" "$dir/packaging/corvane.1.gz"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/corvane > "$dir/corvane.packaged"
file "$dir/corvane.packaged" | grep -q ', stripped' || fail "the packaged program is not stripped"

root=$dir/root
cleanup() { rm -rf "$root" "$dir/corvane.packaged"; }
trap cleanup EXIT
rm -rf "$root"
. /etc/os-release
depends=$(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/ //g')
start=$SECONDS
mmdebstrap --quiet --variant=essential --include="$depends,systemd,man-db" "$VERSION_CODENAME" "$root"
echo "fresh $VERSION_CODENAME root with $depends, systemd and man-db: $((SECONDS - start)) s"

in_root() { chroot "$root" "$@"; }
cp "$deb" "$ddeb" "$root/tmp/"
in_root dpkg -i "/tmp/$(basename "$deb")" "/tmp/$(basename "$ddeb")" > "$dir/dpkg.log" 2>&1 \
  || { cat "$dir/dpkg.log"; fail "dpkg -i failed"; }
libraries=$(in_root ldd /usr/bin/corvane)
[[ $libraries != *"not found"* ]] || fail "a library of the program is missing: $libraries"
in_root getent passwd corvane > /dev/null || fail "the package made no user corvane"

# A fresh key gives an address, the same one again, in a private key file.
first=$(in_root corvane addr -key /tmp/check/server.key -public-relay relay.example.net:7000)
second=$(in_root corvane addr -key /tmp/check/server.key -public-relay relay.example.net:7000)
[[ $first == cv* && $first == "$second" ]] || fail "addr printed '$first', then '$second'"
[ "$(stat -c %a "$root/tmp/check")/$(stat -c %a "$root/tmp/check/server.key")" = 700/600 ] \
  || fail "the key file or its folder is not private"

for unit in corvane-relay.service corvane-secure-relay.service corvane-serve@check.service; do
  out=$(in_root systemd-analyze verify "$unit" 2>&1) || fail "$unit: $out"
  [ -z "$out" ] || fail "$unit: $out"
done

out=$(in_root env LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l /usr/share/man/man1/corvane.1.gz 2>&1 > /dev/null)
[ -z "$out" ] || fail "man: $out"
page=$(in_root man -l /usr/share/man/man1/corvane.1.gz)
[[ $page == *"corvane - carry TCP connections"* ]] || fail "man rendered no page"

in_root dpkg --purge corvane-dbgsym corvane > "$dir/dpkg.log" 2>&1 || { cat "$dir/dpkg.log"; fail "dpkg --purge failed"; }
[ ! -e "$root/usr/bin/corvane" ] && [ ! -e "$root/etc/corvane" ] || fail "the purge left files behind"
echo "package check: $(basename "$deb") installs, runs, verifies and purges in a fresh root"
