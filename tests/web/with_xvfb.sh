#!/usr/bin/env bash
# Runs a command on a private X server. Xvfb picks a free display itself (-displayfd),
# so parallel tests never race for a display number.
set -euo pipefail
dir=$(mktemp -d)
# X servers that start at the same moment compile the same keymap into one shared file, and
# one of them can then fail to load it: start one at a time, machine-wide (the e2e harness
# takes the same lock).
lock=/tmp/qmr-xvfb-start.lock
[ -e "$lock" ] || : >>"$lock"
exec 9<"$lock"
flock 9
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" 9<&- &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$dir/xvfb.log" >&2; exit 1; }
  sleep 0.05
done
exec 9<&-
[ -s "$dir/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
"$@"
