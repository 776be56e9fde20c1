"""What the whole-program timings share: helper processes each in a session of its own, and a
private X display and session bus for the programs under test."""

import os
import signal
import subprocess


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
    """Starts Xvfb and a session bus with env; sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in it."""
    r, w = os.pipe()
    helpers.spawn(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
        env, pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as pipe:
        env["DISPLAY"] = ":" + pipe.readline().strip()
    bus = helpers.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
