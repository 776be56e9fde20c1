"""What every part of the harness uses: its error, waiting, paths, ports and process groups.

Every wait scales with one factor, the environment variable QMR_E2E_TIME_FACTOR (default 1): a
wait of 30 s becomes 90 s with QMR_E2E_TIME_FACTOR=3. The harness's own waits scale by
themselves; a case that needs a clock of its own takes it from scaled(), pause() or
deadline_in(), never from time.sleep or time.monotonic alone.
"""

import errno
import os
import signal
import socket
import subprocess
import time


class HarnessError(Exception):
    pass


class StopWaiting(Exception):
    """Raised by a wait_until predicate to end the wait at once (the process it watches ended)."""


def build_path(relative):
    """A path inside the build directory (QMR_BUILD_DIR, set by CTest)."""
    return os.path.join(os.environ.get("QMR_BUILD_DIR", os.getcwd()), relative)


def source_path(relative):
    """A path inside the source tree (QMR_SOURCE_DIR, set by CTest)."""
    here = os.path.abspath(__file__)
    for _ in range(4):  # tests/e2e/harnesslib/base.py
        here = os.path.dirname(here)
    return os.path.join(os.environ.get("QMR_SOURCE_DIR", here), relative)


TIME_FACTOR_VARIABLE = "QMR_E2E_TIME_FACTOR"


def time_factor():
    """The factor every wait is multiplied by: QMR_E2E_TIME_FACTOR, a positive number, or 1."""
    text = os.environ.get(TIME_FACTOR_VARIABLE, "").strip()
    if not text:
        return 1.0
    try:
        factor = float(text)
    except ValueError:
        factor = 0.0
    if not factor > 0 or factor == float("inf"):
        raise HarnessError(f"{TIME_FACTOR_VARIABLE}={text!r}: a positive number, such as 2 or 0.5")
    return factor


def scaled(seconds):
    """seconds times the time factor: what every fixed wait of the e2e cases is."""
    return seconds * time_factor()


def pause(seconds):
    """Lets seconds (scaled) pass: for a case that shows that something does not happen."""
    time.sleep(scaled(seconds))


def deadline_in(seconds):
    """The time.monotonic() value seconds (scaled) from now."""
    return time.monotonic() + scaled(seconds)


def wait_until(predicate, timeout, interval=0.1, what="condition", still_working=None):
    """Polls predicate until it answers something truthy; returns that value or raises.

    timeout is scaled by the time factor. still_working, when given, is asked each time the
    timeout has passed: while it answers true (the work awaited is still moving), the wait goes
    on for another timeout, so that it fails when nothing moves rather than when a clock runs
    out."""
    window = scaled(timeout)
    started = time.monotonic()
    deadline = started + window
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except StopWaiting:
            raise
        except Exception as error:  # a probe that fails now may succeed later
            last_error = error
        now = time.monotonic()
        if now >= deadline:
            if still_working is not None and still_working():
                deadline = now + window
                continue
            # Work that ended just as the time ran out (and so no longer moves) has its result.
            value = _settled(predicate) if still_working is not None else None
            if value:
                return value
            detail = f" (last error: {last_error!r})" if last_error else ""
            waited = f"{window:g}s" if now - started < 2 * window else \
                f"{now - started:.0f}s, the last {window:g}s without progress"
            raise HarnessError(f"timed out after {waited} waiting for {what}{detail}")
        time.sleep(interval)


def _settled(predicate):
    """The predicate's answer, or None where it fails (a StopWaiting goes on)."""
    try:
        return predicate()
    except StopWaiting:
        raise
    except Exception:
        return None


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


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kill_group(proc, grace=3.0):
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
