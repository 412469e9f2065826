#!/bin/sh
# Runs the digest printer natively and under the emulator as each processor
# model named after the program, and fails unless every run prints the same
# digests.
set -eu
qemu=$1
program=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$program" "$work" >"$work/native.txt"
[ -s "$work/native.txt" ] || { echo "no digests printed"; exit 1; }
status=0
for cpu in "$@"; do
  "$qemu" -cpu "$cpu" "$program" "$work" >"$work/$cpu.txt"
  if cmp -s "$work/native.txt" "$work/$cpu.txt"; then
    echo "$cpu: $(wc -l <"$work/$cpu.txt") digests as native"
  else
    echo "$cpu: digests differ from native"
    diff "$work/native.txt" "$work/$cpu.txt" || true
    status=1
  fi
done
exit $status
