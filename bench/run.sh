#!/usr/bin/env bash
# Runs every micro-benchmark and every whole-program timing script (bench/*.sh but this one).
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] && "$b"
done
for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  bash "$s" "$build"
done
