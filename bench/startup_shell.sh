#!/usr/bin/env bash
# Start-up of the window shell against the floor (a bare GTK window with one WebKitGTK web
# view), side by side in the same run, on the same local page: time from exec until the window
# is mapped and its page has loaded, and the UI process's resident memory once loaded.
# Usage: bench/startup_shell.sh [BUILD_DIR] (default build-bench); RUNS=N to change the count.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
exec python3 - "$build" "$here/../tests/e2e" "${RUNS:-7}" <<'PY'
import os, statistics, sys, time
build, harness_dir, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, harness_dir)
from harness import Session, wait_until

def find(*candidates):
    for c in candidates:
        path = os.path.join(build, c)
        if os.access(path, os.X_OK):
            return path
    sys.exit(f"not built in {build}: {candidates[0]}")

floor = find("bench/floor/qmr_floor")
fixture = find("tests/e2e/fixture/qmr_shell_fixture", "bench/floor/fixture/qmr_shell_fixture")

def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def measure(session, argv, title):
    started = time.monotonic()
    app = session.start(argv)
    # Mapped, and the web view reports the loaded page's title.
    wait_until(lambda: session.window_ids(title, only_visible=True), 60, interval=0.005,
               what="window")
    wait_until(lambda: any(p["title"] == "bench page" for p in app.pages()), 60,
               interval=0.005, what="page")
    elapsed = (time.monotonic() - started) * 1000
    time.sleep(0.5)  # let the load settle before reading memory
    rss = rss_kib(app.pid)
    app.terminate()
    return elapsed, rss

with Session() as s:
    page = os.path.join(s.root, "bench.html")
    with open(page, "w") as f:
        f.write("<!doctype html><title>bench page</title><p>start-up benchmark</p>")
    url = "file://" + page
    programs = {
        "floor": ([floor, url], "floor"),
        "shell": ([fixture, "--window", "main", "--title", "shell bench", "--size", "1280x820",
                   "--url", url], "shell bench"),
    }
    results = {name: [] for name in programs}
    measure(s, *programs["floor"])  # warm the caches once
    for _ in range(runs):
        for name, (argv, title) in programs.items():
            results[name].append(measure(s, argv, title))

def median(name, i):
    return statistics.median(r[i] for r in results[name])

print(f"start-up to mapped window with loaded page, {runs} runs, medians")
print(f"{'program':<8} {'time ms':>10} {'RSS MiB':>10}")
for name in programs:
    print(f"{name:<8} {median(name, 0):>10.1f} {median(name, 1) / 1024:>10.1f}")
print(f"ratio shell/floor: time {median('shell', 0) / median('floor', 0):.2f}, "
      f"RSS {median('shell', 1) / median('floor', 1):.2f}")
PY
