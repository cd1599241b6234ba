#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs spin over every interleaving of barrier.pml for 1 to 3 waiting
# threads, counts from -1 to the number of threads, 1 or 2 start() calls
# before the last, without and with a cancelled wait(); then checks that each
# mutant of the protocol is caught. Configurations run in parallel.
set -euo pipefail
model="$(cd "$(dirname "$0")" && pwd)/barrier.pml"

# one FLAGS...: pan's report for one configuration, in a folder of its own.
one() {
  local work
  work=$(mktemp -d)
  (cd "$work" && spin -a "$@" "$model" >/dev/null &&
    gcc -w -O2 -DSAFETY -DMEMLIM=4096 -o pan pan.c && ./pan -m1000000)
  rm -rf "$work"
}

# check W S N C: one clean configuration; prints "ok ..." and its states.
check() {
  local out
  out=$(one -DW="$1" -DS="$2" -DN="$3" -DCANCEL="$4")
  if ! grep -q 'errors: 0' <<<"$out" || grep -q 'max search depth too small' <<<"$out"; then
    echo "FAIL: W=$1 S=$2 N=$3 CANCEL=$4"
    echo "$out"
    return 1
  fi
  echo "ok: $1 waits, count $3, $2+1 starts, $4 cancellations:" \
    "$(awk '/states, stored/ {print $1}' <<<"$out") states"
}

# mutant M: the mutant must be caught.
mutant() {
  if one -DW=2 -DS=2 -DN=1 -DCANCEL=1 -DMUTANT="$1" | grep -q 'errors: 0'; then
    echo "FAIL: mutant $1 not caught"
    return 1
  fi
  echo "ok: mutant $1 caught"
}

if [ "${1:-}" = --one ]; then
  shift
  "$@"
  exit
fi

jobs=()
for c in 0 1; do
  for w in 1 2 3; do
    for s in 1 2; do
      for n in $(seq -1 "$w"); do jobs+=("check $w $s $n $c"); done
    done
  done
done
for m in 1 2 3 4 5; do jobs+=("mutant $m"); done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
printf '%s\n' "${jobs[@]}" |
  xargs -P "$(nproc)" -I{} bash -c "\"$0\" --one {}" >"$log" || status=1
sort "$log"
total=$(awk '/^ok: .* states$/ {sum += $(NF - 1)} END {print sum + 0}' "$log")
[ "$status" -eq 0 ] || { echo "FAIL: see above"; exit 1; }
echo "all interleavings clean: $total states stored in all"
