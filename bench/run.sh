#!/usr/bin/env bash
# Runs every benchmark program built into <build>/bench-bin, one after another.
set -euo pipefail
build=${1:-build}
shopt -s nullglob
for b in "$build"/bench-bin/*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
