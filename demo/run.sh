#!/usr/bin/env bash
# The daily road on the bundled offline sample (demo/sample: six A-shares with
# synthetic prices), served by the local fake upstream instead of the real
# Sina hosts. Every document a step prints is kept under demo/out/.
set -euo pipefail

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/bin"
out="$here/out"

rm -rf "$out"
mkdir -p "$out"

# The fake upstream answers every outside request from demo/sample/upstream.
"$build/test-bin/fake_upstream" --scenario "$here/sample/upstream/scenario.json" \
  --log "$out/upstream-requests.jsonl" </dev/null >"$out/upstream.port" &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$out/upstream.port" ] && break
  sleep 0.05
done
port=$(head -n 1 "$out/upstream.port")
[ -n "$port" ] || { echo "demo: the fake upstream did not start"; exit 1; }
export KESTRANE_UPSTREAM="http://127.0.0.1:$port"

step() {
  local name=$1
  shift
  printf '%-28s' "$name"
  if "$@" >"$out/$name.json"; then
    echo "ok  -> demo/out/$name.json"
  else
    echo "FAILED (output in demo/out/$name.json)"
    cat "$out/$name.json"
    exit 1
  fi
}

db="$out/market.sqlite"

echo "Kestrane demo: the daily road on the offline sample"
step 01-init                "$bin/kestrane_market_store" init "$db"
step 02-status              "$bin/kestrane_market_store" status "$db"
step 20-technical-alert     "$bin/kestrane_tool" <"$here/tool/technical-alert.json"
step 21-systematic-run      "$bin/kestrane_tool" <"$here/tool/systematic-run.json"

echo
echo "Outputs are in demo/out/ (the market store is demo/out/market.sqlite;"
echo "demo/out/upstream-requests.jsonl lists every request the programs sent)."
