#!/usr/bin/env bash
# desktopBridge.invoke round trip against a bare script-message echo, on a private Xvfb display.
set -euo pipefail
build=${1:-build-bench}
bin="$build/bench/invoke/qmr_invoke_roundtrip"
[ -x "$bin" ] || { echo "invoke bench: $bin not built" >&2; exit 1; }
echo "== invoke round trip"
xvfb-run -a -s "-screen 0 1280x1024x24" env GDK_BACKEND=x11 NO_AT_BRIDGE=1 "$bin"
