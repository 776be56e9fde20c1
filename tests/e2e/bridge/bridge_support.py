"""Helpers for the bridge cases (tests/e2e/test_bridge_*.py): the bridge fixture program, calls
through desktopBridge from inside a page, and the development-origin page server."""

import functools
import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import (  # noqa: E402
    HarnessError,
    bind_fixed_port,
    build_path,
    source_path,
    wait_until,
)

FIXTURE = "tests/e2e/bridge/qmr_bridge_fixture"
PAGES_DIR = source_path("tests/e2e/bridge/pages")


def start_fixture(session, windows, asan_options=None):
    """Starts the fixture with windows [(label, "--local"|"--url", page)] and waits for them.
    asan_options are added to the sanitizer's options for this process."""
    argv = [build_path(FIXTURE)]
    for label, kind, page in windows:
        argv += ["--window", label, kind, page]
    env = None
    if asan_options:
        asan = session.env.get("ASAN_OPTIONS", "")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + asan_options}
    app = session.start(argv, env=env)
    app.wait_for_output("ready", 60)
    return app


def evaluate(app, page, expression, attempts=3):
    """app.evaluate, tried again when the inspector drops the connection: it closes the socket
    after some failed loads, so only expressions safe to run twice go through here."""
    for attempt in range(attempts):
        try:
            return app.evaluate(page, expression)
        except (EOFError, OSError, HarnessError) as error:
            if "connection" not in str(error) or attempt + 1 == attempts:
                raise
            time.sleep(0.3)


def invoke(app, page, command, args_js=None):
    """Calls desktopBridge.invoke in the page: {"ok": value} or {"err": error}."""
    args = "" if args_js is None else ", " + args_js
    return evaluate(
        app,
        page,
        f"window.desktopBridge.invoke({command!r}{args})"
        ".then(v => ({ok: v === undefined ? null : v}), e => ({err: e}))",
    )


def resident_mib(pid):
    """The process's resident memory in MiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError(f"no VmRSS for {pid}")


def wait_for_bridge(app, page, timeout=30):
    app.wait_for_page(page, timeout)
    wait_until(
        lambda: evaluate(app, page, "typeof window.desktopBridge === 'object' && "
                                    "document.readyState === 'complete'"),
        timeout,
        what=f"the bridge in {page}",
    )


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class DevServer:
    """Serves tests/e2e/bridge/pages on 127.0.0.1:4173, the development origin the grants admit.
    The port is fixed: when something else holds it the case fails at once, naming it."""

    def __init__(self, port=4173):
        handler = functools.partial(_QuietHandler, directory=PAGES_DIR)
        self.server = bind_fixed_port(
            lambda address: http.server.ThreadingHTTPServer(address, handler), port)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        return False
