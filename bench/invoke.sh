#!/usr/bin/env bash
# desktopBridge.invoke round trip against a bare script-message echo, on a private Xvfb display.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/invoke/qmr_invoke_roundtrip"
[ -x "$bin" ] || { echo "invoke bench: $bin not built" >&2; exit 1; }
echo "== invoke round trip"
# The tests' display starter: a display number from the server itself, and the machine-wide
# start lock, so that this server and those of tests running meanwhile do not kill each other.
bash "$here/../tests/web/with_xvfb.sh" env GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$bin"
