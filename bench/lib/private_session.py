"""What the whole-program timings share: helper processes each in a session of its own, and a
private X display and session bus for the programs under test."""

import fcntl
import os
import select
import signal
import subprocess

# Held while an X server starts, machine-wide, as tests/e2e and tests/web do: servers that start
# at the same moment compile the same keymap into one shared file, and one of them can then fail
# to load it and exit.
XVFB_START_LOCK = "/tmp/qmr-xvfb-start.lock"


def stop(p):
    try:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(5)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


class Helpers:
    """The helper processes of one run, stopped together (last started first)."""

    def __init__(self):
        self.procs = []

    def spawn(self, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            stop(p)


def clean_environment():
    """This environment without the caller's desktop session, set for an X11 display."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("XDG_", "DBUS_", "WAYLAND_")) and k not in ("DISPLAY", "HOME")}
    env.update(GDK_BACKEND="x11", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory")
    return env


def start_display_and_bus(helpers, env):
    """Starts Xvfb and a session bus with env; sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in it.
    Returns a Display for the X server.

    The server never resets (-noreset): without it, it resets each time its last client leaves
    (between two programs, and after every query while a program has not connected yet), and
    each reset compiles the keymap again outside the start lock, where a clash with another
    server starting kills it."""
    lock = os.open(XVFB_START_LOCK, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        r, w = os.pipe()
        server = helpers.spawn(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1200x24", "-nolisten", "tcp",
             "-noreset"],
            env, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r, "rb", buffering=0) as pipe:
            number = b""
            # The number and a newline once the server answers; end of file if it exits first.
            while not number.endswith(b"\n") and select.select([pipe], [], [], 30)[0]:
                chunk = pipe.read(16)
                if not chunk:
                    break
                number += chunk
    finally:
        os.close(lock)
    if not number.endswith(b"\n"):
        raise SystemExit(f"Xvfb did not start within 30 s (status {server.poll()})")
    env["DISPLAY"] = ":" + number.decode().strip()
    bus = helpers.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise SystemExit("dbus-daemon did not start")
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    return Display(server, env)


class Display:
    """The private X server, asked from outside with X tools that each have a time limit: a
    server that has ended or stopped answering ends the timing with a message instead of
    leaving it waiting."""

    QUERY_SECONDS = 20

    def __init__(self, server, env):
        self.server = server
        self.env = env

    def query(self, argv):
        """The standard output of an X tool run against the display."""
        if self.server.poll() is not None:
            raise SystemExit(f"the X server {self.env['DISPLAY']} ended "
                             f"(status {self.server.returncode})")
        try:
            out = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 timeout=self.QUERY_SECONDS)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"the X server {self.env['DISPLAY']} did not answer {argv[0]} in "
                             f"{self.QUERY_SECONDS} s") from None
        return out.stdout

    def mapped(self, title):
        """Whether a window with exactly this title is mapped."""
        return bool(self.query(["xdotool", "search", "--onlyvisible", "--name",
                                f"^{title}$"]).strip())

