"""What every part of the harness uses: its error, waiting, paths, ports and process groups."""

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


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    """Polls predicate until it answers something truthy; returns that value or raises."""
    deadline = time.monotonic() + timeout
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
