#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build twice into a temporary prefix and uses it as a user would:
# the files in place, the build tree untouched, a downstream CMake project
# and a plain compiler line linking pacelle.o, and the manual rendering
# without warnings (consumer); or builds the Debian package and checks its
# contents (package).
# Usage: check.sh consumer|package BUILD_DIR LIBDIR DATAROOTDIR (the build's
# CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_DATAROOTDIR, e.g.
# lib/x86_64-linux-gnu and share)
# A cross build names its target in the environment: CXX (its compiler),
# ROTAMO_TARGET_FLAGS (flags every compile needs), ROTAMO_TARGET_RUN (how its
# programs run here, e.g. qemu-arm -L /usr/arm-linux-gnueabihf) and
# ROTAMO_TARGET_CMAKE (the toolchain's options, ;-separated). It has no
# package step: dpkg-shlibdeps reads the host's libraries (exit 77: skipped).
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
libdir=$3
share=$4
read -ra run <<<"${ROTAMO_TARGET_RUN:-}"
read -ra flags <<<"${ROTAMO_TARGET_FLAGS:-}"
IFS=';' read -ra target_cmake <<<"${ROTAMO_TARGET_CMAKE:-}"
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

installed_files() {  # under a prefix, as the package lays them out
  printf '%s\n' "bin/rotamo" "include/pacelle.h" \
    "$libdir/cmake/pacelle/pacelle-config-version.cmake" \
    "$libdir/cmake/pacelle/pacelle-config.cmake" "$libdir/pacelle/pacelle.o" \
    "$share/doc/rotamo/changelog.gz" "$share/doc/rotamo/copyright" \
    "$share/man/man1/rotamo.1.gz" | sed "s|^|$1|" | sort
}

case "$mode" in
  consumer) ;;
  package)
    if [ ${#target_cmake[@]} -gt 0 ]; then
      # What ctest reads as a skip, and its exit status for one.
      echo "[  SKIPPED ] a cross build: dpkg-shlibdeps looks for the target's libraries among the host's packages"
      exit 77
    fi
    need dpkg-deb dpkg
    need dpkg-shlibdeps dpkg-dev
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
    # The description's paragraphs: no line shown verbatim (two spaces).
    ! dpkg-deb -f "$deb" Description | tail -n +2 | grep -q '^  ' ||
      fail "package description: a line begins with two spaces"
    echo "package $(basename "$deb"): depends on $depends"
    exit 0
    ;;
  *) fail "usage: check.sh consumer|package BUILD_DIR LIBDIR DATAROOTDIR" ;;
esac

need "${CXX:-g++}" g++
need groff groff-base
need man man-db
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

expected=$(installed_files "")
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files: $actual"

# The installed program: banner, status 0 on q.
out=$(echo q | "${run[@]}" "$prefix/bin/rotamo" 2>&1) || fail "installed rotamo failed"
[ "$out" = "Press 's' to start and 'q' to finish" ] || fail "banner: $out"

# A downstream CMake project, built for the same target.
cmake -S "$here" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -Dpacelle_DIR="$prefix/$libdir/cmake/pacelle" "${target_cmake[@]}" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
"${run[@]}" "$tmp/consumer/app" || fail "the CMake consumer"

# The plain compiler line of the README (with the target's own flags).
${CXX:-g++} -std=c++20 "${flags[@]}" "$here/app.cpp" "$prefix/$libdir/pacelle/pacelle.o" \
  -I "$prefix/include" -pthread -o "$tmp/app-plain"
"${run[@]}" "$tmp/app-plain" || fail "the plain compiler line"

# The manual renders without a warning.
manual=$prefix/$share/man/man1/rotamo.1.gz
warnings=$(gzip -dc "$manual" | groff -ww -man -t -z 2>&1)
[ -z "$warnings" ] || fail "groff: $warnings"
MANWIDTH=80 man -l "$manual" 2>&1 | grep -q '^NAME' ||
  fail "man -l does not render it"
echo "consumer: all checks passed"
