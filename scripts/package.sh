#!/usr/bin/env bash
# Builds the Debian package: a release build of the program alone, with Debian's usual compiler and
# linker hardening, then CPack. The package and its -dbgsym package land in build-package/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build-package

# -O2 -g with stack protection, fortified sources, full RELRO and immediate binding; the debug
# information goes to the -dbgsym package.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" \
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF > /dev/null
cmake --build "$dir" -j "$(nproc)" --target corvane corvane_manpage
rm -f "$dir"/*.deb "$dir"/*.ddeb
(cd "$dir" && cpack > cpack.log 2>&1) || { cat "$dir/cpack.log"; exit 1; }
ls -l "$dir"/*.deb "$dir"/*.ddeb
