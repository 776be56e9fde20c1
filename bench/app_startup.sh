#!/usr/bin/env bash
# Start-up of the real program: exec -> main window mapped, for a first start (empty HOME: the
# settings file and the scheme handler are created) and a later start (same HOME, files already
# there), side by side with the bare-window floor (one GTK window with one web view) in the same
# run, on a private display and session bus. Prints the medians and the ratio to the floor.
#
#   bash bench/app_startup.sh [BUILD_DIR]   (default build-bench; RUNS=N to change the count)
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
app="$build/qmr-desktop"
floor="$build/bench/floor/qmr_floor"
for program in "$app" "$floor"; do
  [ -x "$program" ] || { echo "app_startup: $program not built" >&2; exit 1; }
done

exec python3 -B - "$here/lib" "$app" "$floor" "${RUNS:-7}" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, sys.argv[1])
from private_session import Helpers, clean_environment, start_display_and_bus, stop

app, floor, runs = sys.argv[2], sys.argv[3], int(sys.argv[4])
root = tempfile.mkdtemp(prefix="qmr-bench-")
helpers = Helpers()
try:
    env = clean_environment()
    display = start_display_and_bus(helpers, env)
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700)
    env["XDG_RUNTIME_DIR"] = runtime

    def time_to_map(argv, title, home):
        run_env = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
        started = time.monotonic()
        p = subprocess.Popen(argv, env=run_env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            while not display.mapped(title):
                if p.poll() is not None:
                    raise SystemExit(f"app_startup: {argv[0]} ended with {p.returncode}")
                if time.monotonic() - started > 60:
                    raise SystemExit(f"app_startup: {argv[0]} mapped no window in 60 s")
                time.sleep(0.005)
            return (time.monotonic() - started) * 1000
        finally:
            stop(p)

    times = {"floor": [], "first start": [], "later start": []}
    for i in range(runs):  # interleaved, so drift hits all three alike
        times["floor"].append(time_to_map([floor, "https://quillmere.com/"], "floor",
                                          tempfile.mkdtemp(dir=root)))
        home = tempfile.mkdtemp(dir=root)
        times["first start"].append(time_to_map([app], "Quillmere", home))
        times["later start"].append(time_to_map([app], "Quillmere", home))

    base = statistics.median(times["floor"])
    print(f"app_startup: exec -> main window mapped, median of {runs} runs")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"  {name:12s} {median:8.1f} ms  (min {min(values):.1f}, max {max(values):.1f})"
              f"  x{median / base:.2f} of the floor")
finally:
    helpers.stop_all()
    shutil.rmtree(root, ignore_errors=True)
PY
