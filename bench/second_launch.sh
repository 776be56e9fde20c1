#!/usr/bin/env bash
# A forwarded later launch of the real program, from exec to exit 0, side by side in the same run
# with the floor (a bare program that initialises GTK and makes the one D-Bus call), on a private
# display and session bus while a first instance runs. Prints the medians and the ratio, and, for
# reference, the floor with the program's WebKit library preloaded: what loading and relocating
# WebKit and the libraries it pulls in costs at exec, before any code of ours runs.
#
#   bash bench/second_launch.sh [BUILD_DIR]   (default build-bench; RUNS=N to change the count)
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
app="$build/qmr-desktop"
floor="$build/bench/gdbus_floor/qmr_gdbus_floor"
for program in "$app" "$floor"; do
  [ -x "$program" ] || { echo "second_launch: $program not built" >&2; exit 1; }
done
app=$(realpath "$app")
floor=$(realpath "$floor")
identifier=$(sed -n 's/^QMR_APP_IDENTIFIER:[A-Z]*=//p' "$build/CMakeCache.txt")
identifier=${identifier:-com.quillmere.desktop}

exec python3 -B - "$here/lib" "$app" "$floor" "$identifier" "${RUNS:-15}" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, sys.argv[1])
from private_session import Helpers, clean_environment, start_display_and_bus

app, floor, identifier, runs = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
name = identifier + ".SingleInstance"
path = "/" + name.replace(".", "/").replace("-", "_")
root = tempfile.mkdtemp(prefix="qmr-bench-")
helpers = Helpers()
try:
    env = clean_environment()
    home = os.path.join(root, "home")
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(root, "runtime"))
    for d in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[d])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    start_display_and_bus(helpers, env)

    first = helpers.spawn([app], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def owned():
        out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", name],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=20)
        return b"true" in out.stdout

    deadline = time.monotonic() + 60
    while not owned():
        if first.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("second_launch: the first instance did not take the bus name")
        time.sleep(0.05)
    time.sleep(3)  # let the first instance finish its setup

    def timed(argv, run_env=env):
        started = time.monotonic()
        status = subprocess.run(argv, env=run_env, cwd=home, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, timeout=60).returncode
        if status != 0:
            raise SystemExit(f"second_launch: {argv[0]} ended with {status}")
        return (time.monotonic() - started) * 1000

    linked = subprocess.run(["ldd", app], stdout=subprocess.PIPE, text=True, timeout=20).stdout
    webkit = next((line.split("=>")[1].split()[0] for line in linked.splitlines()
                   if "libwebkit2gtk" in line and "=>" in line), None)
    preloaded_env = dict(env, LD_PRELOAD=webkit) if webkit else None

    later, base, preloaded = [], [], []
    for _ in range(runs):  # interleaved, so all see the same machine load
        later.append(timed([app, "qmr://open?path=%2F"]))
        base.append(timed([floor, name, path, "qmr://open?path=%2F"]))
        if preloaded_env:
            preloaded.append(timed([floor, name, path, "qmr://open?path=%2F"], preloaded_env))
    if first.poll() is not None:
        raise SystemExit("second_launch: the first instance ended during the run")
    m_later, m_base = statistics.median(later), statistics.median(base)
    print(f"second_launch: later launch exec->exit 0 median {m_later:.1f} ms over {runs} runs")
    print(f"second_launch: floor (GTK init + one D-Bus call) median {m_base:.1f} ms")
    print(f"second_launch: ratio {m_later / m_base:.2f}")
    if preloaded:
        m_pre = statistics.median(preloaded)
        print(f"second_launch: floor with {os.path.basename(webkit)} preloaded median "
              f"{m_pre:.1f} ms, ratio {m_pre / m_base:.2f}")
finally:
    helpers.stop_all()
    shutil.rmtree(root, ignore_errors=True)
PY
