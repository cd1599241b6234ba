#!/usr/bin/env bash
# Runs spin over every interleaving of barrier.pml for 1 to 3 waiting
# threads, counts from -1 to the number of threads, 1 or 2 start() calls
# before the last, without and with a cancelled wait(); then checks that each
# mutant of the protocol is caught.
set -euo pipefail
model="$(cd "$(dirname "$0")" && pwd)/barrier.pml"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

run() {  # run FLAGS...: prints pan's report
  spin -a "$@" "$model" >/dev/null
  gcc -w -O2 -DSAFETY -DMEMLIM=4096 -o pan pan.c
  ./pan -m1000000
}

total=0
for c in 0 1; do
  for w in 1 2 3; do
    for s in 1 2; do
      for n in $(seq -1 "$w"); do
        out=$(run -DW=$w -DS=$s -DN=$n -DCANCEL=$c)
        if ! grep -q 'errors: 0' <<<"$out" || grep -q 'max search depth too small' <<<"$out"; then
          echo "FAIL: W=$w S=$s N=$n CANCEL=$c"
          echo "$out"
          exit 1
        fi
        states=$(awk '/states, stored/ {print $1}' <<<"$out")
        total=$((total + states))
        echo "ok: $w waits, count $n, $s+1 starts, $c cancellations: $states states"
      done
    done
  done
done
echo "all interleavings clean: $total states stored in all"

for m in 1 2 3 4 5; do
  if run -DW=2 -DS=2 -DN=1 -DCANCEL=1 -DMUTANT=$m | grep -q 'errors: 0'; then
    echo "FAIL: mutant $m not caught"
    exit 1
  fi
  echo "ok: mutant $m caught"
done
