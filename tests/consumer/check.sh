#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build twice into a temporary prefix and uses it as a user would:
# the files in place, the build tree untouched, a downstream CMake project
# and a plain compiler line linking pacelle.o, and the manual rendering
# without warnings. Then builds the Debian package and checks its contents.
# Usage: check.sh BUILD_DIR LIBDIR DATAROOTDIR (the build's CMAKE_INSTALL_LIBDIR
# and CMAKE_INSTALL_DATAROOTDIR, e.g. lib/x86_64-linux-gnu and share)
set -euo pipefail
build=$(cd "$1" && pwd)
libdir=$2
share=$3
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# need TOOL PACKAGE: the tools this check runs, each named with the Debian
# package that has it (scripts/setup test installs them all).
need() {
  command -v "$1" >/dev/null || fail "$1 is missing: install the Debian package $2 (scripts/setup test)"
}
need "${CXX:-g++}" g++
need groff groff-base
need man man-db
need dpkg-deb dpkg
need dpkg-shlibdeps dpkg-dev
need file file

# Installing changes nothing in the build tree (but CMake's own record of
# what it installed, install_manifest.txt); a second install succeeds.
snapshot() {
  (cd "$build" && find . \( -path ./Testing -o -name install_manifest.txt \) -prune \
    -o -type f -printf '%p %s %T@\n' | sort)
}
snapshot >"$tmp/before"
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null
snapshot >"$tmp/after"
diff -u "$tmp/before" "$tmp/after" || fail "installing changed the build tree"

installed_files() {  # under a prefix, as the package lays them out
  printf '%s\n' "bin/rotamo" "include/pacelle.h" \
    "$libdir/cmake/pacelle/pacelle-config-version.cmake" \
    "$libdir/cmake/pacelle/pacelle-config.cmake" "$libdir/pacelle/pacelle.o" \
    "$share/doc/rotamo/changelog.gz" "$share/doc/rotamo/copyright" \
    "$share/man/man1/rotamo.1.gz" | sed "s|^|$1|" | sort
}
expected=$(installed_files "")
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files: $actual"

# The installed program: banner, status 0 on q.
out=$(echo q | "$prefix/bin/rotamo" 2>&1) || fail "installed rotamo failed"
[ "$out" = "Press 's' to start and 'q' to finish" ] || fail "banner: $out"

# A downstream CMake project.
cmake -S "$here" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
"$tmp/consumer/app" || fail "the CMake consumer"

# The plain compiler line of the README.
${CXX:-g++} -std=c++20 "$here/app.cpp" "$prefix/$libdir/pacelle/pacelle.o" \
  -I "$prefix/include" -pthread -o "$tmp/app-plain"
"$tmp/app-plain" || fail "the plain compiler line"

# The manual renders without a warning.
manual=$prefix/$share/man/man1/rotamo.1.gz
warnings=$(gzip -dc "$manual" | groff -ww -man -t -z 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
MANWIDTH=80 man -l "$manual" 2>&1 | grep -q '^NAME' ||
  fail "man -l does not render it"

# The Debian package, built outside the build tree.
(cd "$build" && cpack -G DEB -B "$tmp/deb" >/dev/null)
deb=$(ls "$tmp"/deb/rotamo_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected_deb=$(installed_files ./usr/)
[ "$contents" = "$expected_deb" ] || fail "package files: $contents"
depends=$(dpkg-deb -f "$deb" Depends)
# The whole Depends line: the C library alone, at the version
# dpkg-shlibdeps found.
grep -Eq '^libc6 \(>= [0-9.]+\)$' <<<"$depends" || fail "package depends: $depends"
echo "package $(basename "$deb"): depends on $depends"
echo "consumer: all checks passed"
