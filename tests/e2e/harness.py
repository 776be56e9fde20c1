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
    .wait_for(predicate, timeout, what=...), .wait_for_output(text, timeout, stream="stdout")
    .pages() -> [{"url", "title", "socket"}], .page(url_substring), .wait_for_page(...)
    .evaluate(page_url_substring, js_expression, timeout=15) -> JSON value
wait_until(predicate, timeout), run_tests([cases]), build_path(rel), source_path(rel)
bind_fixed_port(bind, port): binds a fixed port at once or fails naming it

Run as root, run_tests runs the process again in a network namespace of its own with only
loopback up, so every port is free whatever else the machine runs; elsewhere a case that needs
a fixed port (the development origins' 4173 and 4174) fails at once when the port is taken.

Web views are seen from outside through WebKit's inspector HTTP server (the environment
variable WEBKIT_INSPECTOR_HTTP_SERVER, set by Session.start): pages() lists each web view's
URL and title, evaluate() runs a script expression in one of them over the inspector's
WebSocket (the page target's Runtime domain) and answers its value (promises are awaited).
GUI processes run with ASAN_OPTIONS=detect_leaks=0: GTK and WebKit keep memory until exit.
"""

import base64
import errno
import fcntl
import html
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

__all__ = [
    "Session",
    "AppProcess",
    "run_tests",
    "bind_fixed_port",
    "build_path",
    "source_path",
    "wait_until",
    "HarnessError",
    "PageServer",
]


class HarnessError(Exception):
    pass


def build_path(relative):
    """A path inside the build directory (QMR_BUILD_DIR, set by CTest)."""
    return os.path.join(os.environ.get("QMR_BUILD_DIR", os.getcwd()), relative)


def source_path(relative):
    """A path inside the source tree (QMR_SOURCE_DIR, set by CTest)."""
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return os.path.join(os.environ.get("QMR_SOURCE_DIR", here), relative)


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    """Polls predicate until it answers something truthy; returns that value or raises."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except _Ended:
            raise
        except Exception as error:  # a probe that fails now may succeed later
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise HarnessError(f"timed out after {timeout}s waiting for {what}{detail}")
        time.sleep(interval)


def bind_fixed_port(bind, port, host="127.0.0.1"):
    """bind((host, port)) once; returns what it returns.

    A fixed port that something else holds fails the case at once with the port's name: waiting
    is no use, since whatever holds it may hold it for hours."""
    try:
        return bind((host, port))
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        raise HarnessError(
            f"{host}:{port} is in use by another process, and this case needs that fixed port; "
            "free it, or run the tests as root so that each runs in a private network namespace"
        ) from None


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


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _kill_group(proc, grace=3.0):
    """Ends a process started in its own session, with everything it started."""
    if proc is None or proc.poll() is not None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError, AttributeError, TypeError):
            pass
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            pass


# --- a minimal WebSocket client (RFC 6455), enough for the inspector protocol ---------------


class _WebSocket:
    def __init__(self, host, port, path, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise HarnessError("inspector closed the connection during the handshake")
            data += chunk
        head, self.buffer = data.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise HarnessError("inspector refused the WebSocket: " + head.decode(errors="replace"))

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("inspector closed the connection")
            self.buffer += chunk

    def recv_text(self, timeout):
        """The next text message (fragments joined), or None when nothing came in time."""
        self.sock.settimeout(timeout)
        message = b""
        while True:
            try:
                self._need(2)
            except socket.timeout:
                return None
            b0, b1 = self.buffer[0], self.buffer[1]
            n, offset = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, offset = struct.unpack("!H", self.buffer[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, offset = struct.unpack("!Q", self.buffer[2:10])[0], 10
            if b1 & 0x80:
                self._need(offset + 4)
                mask = self.buffer[offset : offset + 4]
                offset += 4
            else:
                mask = None
            self._need(offset + n)
            payload = self.buffer[offset : offset + n]
            self.buffer = self.buffer[offset + n :]
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise EOFError("inspector closed the connection")
            if opcode in (0x9, 0xA):  # ping/pong: nothing to answer for our short sessions
                continue
            message += payload
            if b0 & 0x80:
                return message.decode(errors="replace")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _page_targets(ws, deadline, wait):
    """The page targets the inspector announces on a fresh connection, oldest first.

    The page target announces itself right after the connection opens; a navigating page may
    replace it, so this reads until a quiet moment (or the deadline) and returns those still
    alive. wait(known) is how long to wait for the next message, known being whether a target
    has been seen yet. A connection that announces nothing for a few seconds (one opened while
    the last still closed) gives no targets, so that the caller connects again.
    """
    targets = []
    silent_until = min(deadline, time.monotonic() + 5.0)
    while time.monotonic() < deadline:
        text = ws.recv_text(wait(bool(targets)))
        if text is None:
            if targets or time.monotonic() >= silent_until:
                break
            continue
        message = json.loads(text)
        if message.get("method") == "Target.targetCreated":
            targets.append(message["params"]["targetInfo"]["targetId"])
        elif message.get("method") == "Target.targetDestroyed":
            gone = message["params"]["targetId"]
            targets = [t for t in targets if t != gone]
    return targets


# --- processes -----------------------------------------------------------------------------


class AppProcess:
    """A program started by Session.start: its output goes to files, its stdin stays open."""

    def __init__(self, session, argv, env, inspector_port):
        self.session = session
        self.argv = list(argv)
        self.inspector_port = inspector_port
        outdir = tempfile.mkdtemp(prefix="out-", dir=session.root)
        self._stdout_path = os.path.join(outdir, "stdout")
        self._stderr_path = os.path.join(outdir, "stderr")
        self._stdout = open(self._stdout_path, "wb")
        self._stderr = open(self._stderr_path, "wb")
        self.proc = subprocess.Popen(
            self.argv,
            env=env,
            stdin=subprocess.PIPE,
            stdout=self._stdout,
            stderr=self._stderr,
            cwd=session.home,
            start_new_session=True,
        )
        self.pid = self.proc.pid

    # output and status
    def stdout_text(self):
        self._stdout.flush()
        with open(self._stdout_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr_text(self):
        self._stderr.flush()
        with open(self._stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def poll(self):
        return self.proc.poll()

    def running(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout):
        """The exit status; raises HarnessError when the process is still running after timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(
                f"{os.path.basename(self.argv[0])} still running after {timeout}s; "
                f"stderr:\n{self.stderr_text()[-3000:]}"
            )

    def terminate(self):
        _kill_group(self.proc)
        for f in (self._stdout, self._stderr):
            try:
                f.close()
            except OSError:
                pass
        if self.proc.stdin:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def send(self, line):
        """Writes one line to the program's standard input."""
        self.proc.stdin.write((line.rstrip("\n") + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, predicate, timeout, what="condition"):
        """Polls predicate (a function of no arguments); fails early if the process ends."""

        def probe():
            value = predicate()
            if not value and self.proc.poll() is not None:
                raise _Ended(self.proc.returncode)
            return value

        try:
            return wait_until(probe, timeout, what=what)
        except _Ended as ended:
            raise HarnessError(
                f"process ended with {ended.status} while waiting for {what}; "
                f"stderr:\n{self.stderr_text()[-3000:]}"
            )

    def ask(self, command, prefix, peer_may_exit=False):
        """Sends one request line; returns the first later output line starting with prefix.

        An answer starting with "error" instead fails the test, except, with peer_may_exit, the
        D-Bus "no reply" of a peer that ended while answering (a quit entry ends the program
        before its reply can leave).
        """
        before = len(self.stdout_text().splitlines())
        self.send(command)

        def answer():
            for line in self.stdout_text().splitlines()[before:]:
                if line.startswith(prefix) or line.startswith("error"):
                    return line
            return None

        line = self.wait_for(answer, 30, what=f"the answer to {command!r}")
        if peer_may_exit and line.startswith("error") and "DBus.Error.NoReply" in line:
            return line
        assert not line.startswith("error"), line
        return line

    def wait_for_output(self, text, timeout, stream="stdout"):
        """Waits until the text appears in the program's stdout (or stderr); returns all of it."""
        read = self.stdout_text if stream == "stdout" else self.stderr_text
        return self.wait_for(lambda: read() if text in read() else None, timeout, what=repr(text))

    # web views through the inspector
    def _listing(self):
        if not self.inspector_port:
            raise HarnessError("started without the inspector")
        url = f"http://127.0.0.1:{self.inspector_port}/"
        with urllib.request.urlopen(url, timeout=5) as response:
            return response.read().decode(errors="replace")

    def pages(self):
        """Every web view as {"url", "title", "socket"}; [] while the inspector is not up."""
        try:
            text = self._listing()
        except (OSError, HarnessError):
            return []
        pages = []
        for row in re.findall(r"<tr>(.*?)</tr>", text, re.S):
            name = re.search(r'class="targetname">(.*?)</div>', row, re.S)
            url = re.search(r'class="targeturl">(.*?)</div>', row, re.S)
            ws = re.search(r"ws=' \+ window\.location\.host \+ '([^']*)'", row)
            if url:
                pages.append(
                    {
                        "url": html.unescape(url.group(1)),
                        "title": html.unescape(name.group(1)) if name else "",
                        "socket": ws.group(1) if ws else None,
                    }
                )
        return pages

    def page(self, url_substring):
        """The one web view whose URL contains the text, or None."""
        for page in self.pages():
            if url_substring in page["url"]:
                return page
        return None

    def wait_for_page(self, url_substring, timeout):
        return self.wait_for(lambda: self.page(url_substring), timeout, what=f"page {url_substring!r}")

    def evaluate(self, page_url_substring, expression, timeout=15.0):
        """Evaluates a script expression in the web view whose URL contains the text.

        Answers the expression's value as JSON (a Promise is awaited). Raises HarnessError when
        the page is not found or the expression throws. An expression that makes its page
        navigate should do so from a setTimeout, so the answer leaves before the page does."""
        deadline = time.monotonic() + timeout
        while True:
            page = self.page(page_url_substring)
            if not page or not page["socket"]:
                raise HarnessError(f"no web view at {page_url_substring!r}: {self.pages()}")
            sent = []
            ws = _WebSocket("127.0.0.1", self.inspector_port, page["socket"], timeout)
            try:
                return self._evaluate_on(ws, expression, deadline, sent)
            except (EOFError, OSError) as error:
                # The page's target can be replaced while it settles after a load; a
                # connection lost before the script was sent is safe to open again.
                if sent or time.monotonic() >= deadline:
                    raise HarnessError(f"inspector connection lost: {error}")
                time.sleep(0.2)
            finally:
                ws.close()

    @staticmethod
    def _evaluate_on(ws, expression, deadline, sent):
        targets = _page_targets(
            ws, deadline,
            lambda known: 0.2 if known else max(0.05, min(1.0, deadline - time.monotonic())))
        if not targets:
            # Nothing was sent yet: the caller may connect again.
            raise EOFError("the inspector announced no page target")
        target = targets[-1]
        counter = [0]

        def call(method, params):
            counter[0] += 1
            ident = counter[0]
            inner = {"id": ident, "method": method, "params": params}
            sent.append(method)
            ws.send_text(
                json.dumps(
                    {
                        "id": ident,
                        "method": "Target.sendMessageToTarget",
                        "params": {"targetId": target, "message": json.dumps(inner)},
                    }
                )
            )
            while time.monotonic() < deadline:
                text = ws.recv_text(max(0.05, deadline - time.monotonic()))
                if text is None:
                    break
                message = json.loads(text)
                if message.get("method") != "Target.dispatchMessageFromTarget":
                    if "error" in message:
                        raise HarnessError(f"inspector error: {message['error']}")
                    continue
                reply = json.loads(message["params"]["message"])
                if reply.get("id") != ident:
                    continue
                if "error" in reply:
                    raise HarnessError(f"{method} failed: {reply['error']}")
                result = reply["result"]
                if result.get("wasThrown"):
                    value = result.get("result", {})
                    raise HarnessError(f"script threw: {value.get('description', value)}")
                return result["result"]
            raise HarnessError("no answer from the inspector")

        # The value travels as JSON text, so objects and awaited promises come back whole. A
        # plain value comes back in the evaluation's own answer, before any timer the
        # expression set (a reload, say) can run; only a promise needs a second round trip.
        wrapped = (f"(() => {{ const v = ({expression}); return v && typeof v.then === "
                   f"'function' ? v.then(x => JSON.stringify(x)) : JSON.stringify(v); }})()")
        value = call("Runtime.evaluate", {"expression": wrapped, "returnByValue": False})
        if value.get("type") == "object" and value.get("objectId"):
            value = call(
                "Runtime.awaitPromise", {"promiseObjectId": value["objectId"], "returnByValue": True}
            )
        text = value.get("value")
        return None if text is None else json.loads(text)


class _Ended(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


# --- the session ---------------------------------------------------------------------------


XVFB_START_LOCK = "/tmp/qmr-xvfb-start.lock"  # tests/web/with_xvfb.sh takes it too


class _xvfb_start_lock:
    def __enter__(self):
        try:
            self.fd = os.open(XVFB_START_LOCK, os.O_RDONLY | os.O_CLOEXEC)
        except FileNotFoundError:
            self.fd = os.open(XVFB_START_LOCK, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        os.close(self.fd)


class Session:
    """A fresh X display, a private session bus and a temporary HOME, for one test case.

    Session(wm=True) also runs openbox, so close buttons turn into close requests
    (close_window) and windows are placed and framed as on a desktop."""

    def __init__(self, wm=False, screen="1280x1024x24", bus=True, display=True):
        self.wm = wm
        self.screen = screen
        self.want_bus = bus
        self.want_display = display
        self.root = None
        self.home = None
        self.display = None
        self.bus_address = None
        self.env = {}
        self._procs = []  # background helpers, ended in reverse order
        self._apps = []

    # lifecycle
    def __enter__(self):
        try:
            self._open()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _open(self):
        self.root = tempfile.mkdtemp(prefix="qmr-e2e-")
        self.home = os.path.join(self.root, "home")
        dirs = {
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
        }
        for path in dirs.values():
            os.makedirs(path, exist_ok=True)
        os.chmod(dirs["XDG_RUNTIME_DIR"], 0o700)

        env = {
            k: v
            for k, v in os.environ.items()
            if not k.startswith(("XDG_", "DBUS_", "WAYLAND_", "WEBKIT_INSPECTOR"))
            and k not in ("DISPLAY", "HOME", "XAUTHORITY", "DESKTOP_SESSION", "GDK_BACKEND")
        }
        env.update(dirs)
        env["HOME"] = self.home
        env["GDK_BACKEND"] = "x11"
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus to start and wait for
        env["GTK_A11Y"] = "none"
        env["GSETTINGS_BACKEND"] = "memory"
        env["LANG"] = env.get("LANG", "C.UTF-8")
        # GTK and WebKit keep memory until exit by design; leak reports would drown real faults.
        asan = env.get("ASAN_OPTIONS", "")
        if "detect_leaks" not in asan:
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        self.env = env

        if self.want_display:
            self._start_xvfb()
        if self.want_bus:
            self._start_bus()
        if self.wm and self.want_display:
            self._start_wm()

    def _start_xvfb(self):
        # X servers that start at the same moment compile the same keymap into one shared
        # file, and one of them can then fail to load it: start one at a time, machine-wide.
        with _xvfb_start_lock():
            self._start_xvfb_now()

    def _start_xvfb_now(self):
        read_fd, write_fd = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        os.close(write_fd)
        self._procs.append(proc)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise HarnessError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env=self.env,
            start_new_session=True,
        )
        self._procs.append(proc)
        line = proc.stdout.readline().decode().strip()
        if not line:
            raise HarnessError("dbus-daemon did not start")
        self.bus_address = line
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line

    def _start_wm(self):
        proc = subprocess.Popen(
            ["openbox", "--sm-disable"],
            env=self.env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self._procs.append(proc)
        # The window manager is ready once it owns the screen's selection.
        wait_until(
            lambda: "openbox" in self._x(["wmctrl", "-m"]).lower(), 20, what="openbox to start"
        )

    def close(self):
        for app in reversed(self._apps):
            app.terminate()
        self._apps = []
        for proc in reversed(self._procs):
            _kill_group(proc)
            if proc.stdout:
                proc.stdout.close()
        self._procs = []
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    # programs
    def _merged_env(self, env):
        merged = dict(self.env)
        if env:
            for key, value in env.items():
                if value is None:
                    merged.pop(key, None)
                else:
                    merged[key] = value
        return merged

    def start(self, argv, env=None, inspector=True):
        """Starts a program in the session; env entries add to (None removes from) session.env."""
        merged = self._merged_env(env)
        port = None
        if inspector:
            port = _free_port()
            merged["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        app = AppProcess(self, argv, merged, port)
        self._apps.append(app)
        return app

    def run(self, argv, timeout, env=None):
        """Runs a program to its end: (returncode, stdout, stderr). Raises on timeout."""
        proc = subprocess.Popen(
            argv,
            env=self._merged_env(env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=self.home,
            start_new_session=True,
        )
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            out, err = proc.communicate()
            raise HarnessError(
                f"{argv[0]} did not end within {timeout}s; stderr:\n{err.decode(errors='replace')}"
            )
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    # the display from outside
    def _x(self, argv, check=False):
        result = subprocess.run(
            argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=20
        )
        if check and result.returncode != 0:
            raise HarnessError(f"{argv[0]} failed with {result.returncode}")
        return result.stdout.decode(errors="replace")

    def screenshot(self, path):
        """Saves the whole screen as PNG."""
        self._x(["import", "-window", "root", path], check=True)
        return path

    def pixel(self, x, y):
        """The colour of one screen pixel as (r, g, b)."""
        text = self._x(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"])
        m = re.search(r"#([0-9A-Fa-f]{6})", text)
        if not m:
            raise HarnessError(f"no pixel colour in: {text!r}")
        value = int(m.group(1), 16)
        return (value >> 16, (value >> 8) & 0xFF, value & 0xFF)

    def visible_windows(self):
        """Every mapped window that has a title: (title, x, y, width, height), inner geometry."""
        windows = []
        for wid in self._x(["xdotool", "search", "--onlyvisible", "--name", "."]).split():
            info = self._window_info(wid)
            if info and info[0]:
                windows.append(info)
        return windows

    def find_window(self, title):
        """(title, x, y, width, height) of the visible window with exactly this title, or None."""
        for window in self.visible_windows():
            if window[0] == title:
                return window
        return None

    def window_ids(self, title, only_visible=False):
        argv = ["xdotool", "search"]
        if only_visible:
            argv.append("--onlyvisible")
        argv += ["--name", "^" + re.escape(title) + "$"]
        return self._x(argv).split()

    def _window_info(self, wid):
        text = self._x(["xwininfo", "-id", wid])
        if not text:
            return None
        title = re.search(r'xwininfo: Window id: \S+ "(.*)"', text)
        fields = {}
        for key, name in (("Absolute upper-left X", "x"), ("Absolute upper-left Y", "y"),
                          ("Width", "w"), ("Height", "h")):
            m = re.search(re.escape(key) + r":\s+(-?\d+)", text)
            fields[name] = int(m.group(1)) if m else 0
        return (title.group(1) if title else "", fields["x"], fields["y"], fields["w"], fields["h"])

    def window_hints(self, title):
        """The size hints of the window with this title, from WM_NORMAL_HINTS:
        {"min": (w, h) or None, "max": (w, h) or None}; resizable windows have no max equal to
        their min. None when no such window exists."""
        ids = self.window_ids(title)
        if not ids:
            return None
        text = self._x(["xprop", "-id", ids[0], "WM_NORMAL_HINTS"])
        hints = {"min": None, "max": None}
        m = re.search(r"program specified minimum size: (\d+) by (\d+)", text)
        if m:
            hints["min"] = (int(m.group(1)), int(m.group(2)))
        m = re.search(r"program specified maximum size: (\d+) by (\d+)", text)
        if m:
            hints["max"] = (int(m.group(1)), int(m.group(2)))
        return hints

    def window_icon_size(self, title):
        """(width, height) of the first icon the window with this title sets, or None."""
        ids = self.window_ids(title)
        if not ids:
            return None
        m = re.search(r"Icon \((\d+) x (\d+)\)", self._x(["xprop", "-id", ids[0], "_NET_WM_ICON"]))
        return (int(m.group(1)), int(m.group(2))) if m else None

    def active_window_title(self):
        """The title of the window that has the input focus, or None."""
        wid = self._x(["xdotool", "getactivewindow"]).strip()
        return self._x(["xdotool", "getwindowname", wid]).rstrip("\n") if wid else None

    def minimize_window(self, title):
        """Minimizes the window with this title, as its minimize button would."""
        for wid in self.window_ids(title, only_visible=True):
            self._x(["xdotool", "windowminimize", wid])

    def close_window(self, title):
        """Asks the window manager to close the window, as a click on its close button would.
        Needs Session(wm=True)."""
        if not self.wm:
            raise HarnessError("close_window needs Session(wm=True)")
        self._x(["wmctrl", "-c", title])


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
            timeout=20,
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
