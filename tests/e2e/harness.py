"""End-to-end harness: runs real binaries on a private X display and session bus.

Standard library only. One Session gives a fresh Xvfb display (optionally with the openbox
window manager), a private session bus and a temporary HOME with its XDG directories; all of it
goes away when the session ends. Each case of a tests/e2e/test_*.py file is its own CTest test
and its own process (`python3 test_x.py test_case`); the file run with no argument runs them all.

    from harness import Session, build_path, run_tests, wait_until

    FIXTURE = build_path("tests/e2e/fixture/qmr_shell_fixture")

    def test_title():
        with Session(wm=True) as s:
            app = s.start([FIXTURE, "--window", "main", "--title", "Main"])
            app.wait_for_output("ready", 60)
            assert wait_until(lambda: s.find_window("Main"), 30, what="window")
            s.close_window("Main")
            assert app.wait_exit(30) == 0

    if __name__ == "__main__":
        run_tests([test_title])

Session(wm=False): .env (dict), .home, .root, .display
    .start(argv, env=None, inspector=True) -> AppProcess   (env entries set to None are removed)
    .run(argv, timeout, env=None) -> (returncode, stdout, stderr)
    .screenshot(path), .pixel(x, y) -> (r, g, b)
    .visible_windows() -> [(title, x, y, width, height)]   (inner geometry, mapped windows)
    .find_window(title), .window_ids(title, only_visible=False), .window_hints(title)
    .window_icon_size(title), .active_window_title(), .minimize_window(title)
    .close_window(title)   (a close-button click through the window manager; needs wm=True)
AppProcess: .pid, .send(line), .stdout_text(), .stderr_text(), .poll(), .running()
    .wait_exit(timeout) -> returncode, .terminate()
    .ask(command, prefix, peer_may_exit=False, timeout=30) -> the answer line (a request on stdin)
    .wait_for(predicate, timeout, what=...), .wait_for_output(text, timeout, stream="stdout")
    .pages() -> [{"url", "title", "socket"}], .page(url_substring), .wait_for_page(...)
    .evaluate(page_url_substring, js_expression, timeout=15) -> JSON value
    .cpu_seconds(), .still_working() -> a still_working test for wait_until
wait_until(predicate, timeout, what=..., still_working=None), run_tests([cases]),
build_path(rel), source_path(rel)
scaled(seconds), pause(seconds), deadline_in(seconds), time_factor()

Time: every timeout above is in seconds on a quiet machine and is multiplied by the factor in
the environment variable QMR_E2E_TIME_FACTOR (default 1), like every other fixed wait of the
cases: a case that waits by itself uses pause(s) for time.sleep(s), deadline_in(s) for
time.monotonic() + s, scaled(s) for any other duration. The program's waits (wait_for and what
is built on it, ask, wait_exit, Session.run) also wait on progress: once the timeout has passed,
they go on while the program's processes are still working (using a tenth of a core or more),
so a case fails when nothing moves, not because the machine is busy.
bind_fixed_port(bind, port): binds a fixed port at once or fails naming it
PageServer(body): serves one HTML page on a free loopback port; .url(path)

Run as root, run_tests runs the process again in a network namespace of its own with only
loopback up, so every port is free whatever else the machine runs; elsewhere a case that needs
a fixed port (the development origins' 4173 and 4174) fails at once when the port is taken.

Web views are seen from outside through WebKit's inspector HTTP server (the environment
variable WEBKIT_INSPECTOR_HTTP_SERVER, set by Session.start): pages() lists each web view's
URL and title, evaluate() runs a script expression in one of them over the inspector's
WebSocket (the page target's Runtime domain) and answers its value (promises are awaited).
GUI processes run with ASAN_OPTIONS=detect_leaks=0: GTK and WebKit keep memory until exit.

This file is the harness's face; its parts live by job in harnesslib/: base (errors, waiting,
paths, ports), inspector (the one inspector client: the listing, the WebSocket, Inspector for a
page target's commands and events), process (AppProcess) and session (Session). Helpers that
need a page target's raw protocol use harnesslib.inspector.Inspector.
"""

import http.server
import os
import shutil
import subprocess
import sys
import threading
import time
import traceback

from harnesslib.base import (
    HarnessError,
    bind_fixed_port,
    build_path,
    deadline_in,
    pause,
    scaled,
    source_path,
    time_factor,
    wait_until,
)
from harnesslib.process import AppProcess
from harnesslib.session import Session

__all__ = [
    "Session",
    "AppProcess",
    "run_tests",
    "bind_fixed_port",
    "build_path",
    "source_path",
    "wait_until",
    "scaled",
    "pause",
    "deadline_in",
    "time_factor",
    "HarnessError",
    "PageServer",
]


class PageServer:
    """Serves one HTML page at every path on a free loopback port while the `with` lasts.

        with PageServer(b"<title>t</title>") as server:
            server.url("/page.html")  # -> "http://127.0.0.1:PORT/page.html"
    """

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.port}{path}"

    def __enter__(self):
        threading.Thread(target=self._server.serve_forever, daemon=True).start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        return False


# --- running the cases of one file ---------------------------------------------------------

_PRIVATE_NETWORK = "QMR_E2E_PRIVATE_NETWORK"


def _enter_private_network():
    """As root, runs this process again in a network namespace of its own with loopback up.

    Everything the cases start then runs inside it as well, Xvfb included: besides its socket
    file it listens on an abstract socket, and those belong to a network namespace, so the
    display server and its clients must share one. Without root or unshare the process stays
    where it is, and bind_fixed_port reports a taken port."""
    if os.environ.get(_PRIVATE_NETWORK) or os.geteuid() != 0 or not shutil.which("unshare"):
        return
    try:
        probe = subprocess.run(
            ["unshare", "-n", "ip", "link", "set", "lo", "up"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            timeout=scaled(20),
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        print(f"no private network namespace ({error}); running in the machine's network")
        return
    if probe.returncode != 0:
        reason = probe.stderr.decode(errors="replace").strip()
        print(f"no private network namespace ({reason}); running in the machine's network")
        return
    sys.stdout.flush()
    sys.stderr.flush()
    env = dict(os.environ)
    env[_PRIVATE_NETWORK] = "1"
    argv = [sys.executable] + sys.orig_argv[1:]
    os.execvpe(
        "unshare",
        ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] + argv,
        env,
    )


def _unlisted_cases(cases):
    """Top-level test_ functions of the running file that its run_tests list leaves out."""
    listed = {case.__name__ for case in cases}
    main = sys.modules.get("__main__")
    return sorted(
        name
        for name, value in vars(main).items()
        if name.startswith("test_") and callable(value) and name not in listed
    )


def run_tests(cases):
    """Runs the cases (functions of no arguments) named on the command line, or all of them in
    order when none is named; prints each outcome and "N passed, N failed"; exits 0 only when
    all passed. With --list it prints the cases' names, one a line, and runs nothing."""
    names = sys.argv[1:]
    if names == ["--list"]:
        for case in cases:
            print(case.__name__)
        # The list before the notes about it, also when stdout is a pipe and buffered.
        sys.stdout.flush()
        for name in _unlisted_cases(cases):
            print(f"{name} is not in the run_tests list of {sys.argv[0]}", file=sys.stderr)
        sys.exit(0)
    by_name = {case.__name__: case for case in cases}
    unknown = [name for name in names if name not in by_name]
    if unknown:
        print(f"no case {', '.join(unknown)} in the run_tests list of {sys.argv[0]}")
        sys.exit(2)
    _enter_private_network()
    passed = failed = 0
    for case in [by_name[name] for name in names] if names else cases:
        name = case.__name__
        started = time.monotonic()
        try:
            case()
        except Exception:
            failed += 1
            print(f"FAIL {name} ({time.monotonic() - started:.1f}s)")
            traceback.print_exc(file=sys.stdout)
        else:
            passed += 1
            print(f"ok   {name} ({time.monotonic() - started:.1f}s)")
        sys.stdout.flush()
    print(f"{passed} passed, {failed} failed")
    sys.exit(0 if failed == 0 and passed > 0 else 1)
