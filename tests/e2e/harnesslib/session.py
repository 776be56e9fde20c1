"""One case's desktop: a fresh X display (optionally with the openbox window manager), a private
session bus and a temporary HOME with its XDG directories; the programs and helper peers started
in it; and the display seen from outside (windows, pixels)."""

import fcntl
import os
import re
import shutil
import subprocess
import tempfile
import time

from .base import HarnessError, deadline_in, free_port, kill_group, scaled, wait_until
from .process import AppProcess, working_test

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
        deadline = deadline_in(30)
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
            kill_group(proc)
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
            port = free_port()
            merged["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
        app = AppProcess(self, argv, merged, port)
        self._apps.append(app)
        return app

    def run(self, argv, timeout, env=None):
        """Runs a program to its end: (returncode, stdout, stderr). Raises when it has not ended
        after timeout (scaled), or longer while it is still working (as AppProcess's waits)."""
        window = scaled(timeout)
        proc = subprocess.Popen(
            argv,
            env=self._merged_env(env),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=self.home,
            start_new_session=True,
        )
        moving = working_test(proc.pid, lambda: proc.poll() is None)
        while True:
            try:
                out, err = proc.communicate(timeout=window)
                break
            except subprocess.TimeoutExpired:
                if moving():
                    continue  # still at work: output read so far is kept for the next round
                kill_group(proc)
                out, err = proc.communicate()
                raise HarnessError(
                    f"{argv[0]} did not end, nothing moving for {window:g}s; "
                    f"stderr:\n{err.decode(errors='replace')}"
                )
        return proc.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    # the display from outside
    def _x(self, argv, check=False):
        result = subprocess.run(
            argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            timeout=scaled(20)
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
