"""A program started by Session.start: its output, its input, its end, and its web views seen
through the inspector.

Its waits (wait_for and all built on it, ask, wait_exit) wait on progress: when the timeout has
passed while the program's processes (it and those it started, such as the web engine's) were
still working, using at least BUSY_SHARE of a core over that time, the wait goes on for another
timeout. A program that is stuck, idle or gone fails the wait after one timeout (scaled, see
base.py); a sanitizer build on a busy machine that is still at work does not.
"""

import os
import subprocess
import tempfile
import time

from .base import HarnessError, StopWaiting, deadline_in, kill_group, scaled, wait_until
from .inspector import Inspector, list_pages

# The share of one core a program's processes must have used over a timeout to count as still
# working. An idle program (a main loop waiting, a page's timers) stays far below it; one doing
# the work a case awaits gets far more, even with every core of the machine busy.
BUSY_SHARE = 0.1

_CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def session_cpu_seconds(session_id):
    """CPU seconds used by the processes of a session (started with start_new_session, its id
    is the first process's pid), counting their children that have ended and been reaped."""
    ticks = 0
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat", "rb") as f:
                text = f.read()
        except OSError:
            continue  # ended meanwhile
        # After the command's name (which may hold spaces and parentheses): state, ppid, pgrp,
        # session, ..., utime, stime, cutime, cstime (fields 3, 4, 5, 6, ..., 14 to 17).
        fields = text[text.rindex(b")") + 2:].split()
        if int(fields[3]) == session_id:
            ticks += sum(int(value) for value in fields[11:15])
    return ticks / _CLOCK_TICKS


def working_test(session_id, running):
    """A still_working test for wait_until: each call answers whether the session's processes
    used BUSY_SHARE of a core or more since the call before (the first: since this one), and
    running() still holds."""
    last = [time.monotonic(), session_cpu_seconds(session_id)]

    def moving():
        now, cpu = time.monotonic(), session_cpu_seconds(session_id)
        busy = cpu - last[1] >= BUSY_SHARE * (now - last[0])
        last[:] = [now, cpu]
        return busy and running()

    return moving


class _Ended(StopWaiting):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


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

    def cpu_seconds(self):
        """CPU seconds used so far by the program and the processes it started."""
        return session_cpu_seconds(self.pid)

    def still_working(self):
        """A still_working test for wait_until (working_test) on this program's processes."""
        return working_test(self.pid, self.running)

    def wait_exit(self, timeout):
        """The exit status; raises HarnessError when the process is still running after timeout
        (scaled, and longer while it is still working)."""
        try:
            wait_until(lambda: self.proc.poll() is not None, timeout, interval=0.05,
                       what="the end", still_working=self.still_working())
        except HarnessError as error:
            raise HarnessError(
                f"{os.path.basename(self.argv[0])} still running: {error}; "
                f"stderr:\n{self.stderr_text()[-3000:]}"
            ) from None
        return self.proc.wait()

    def terminate(self):
        kill_group(self.proc)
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
        """Polls predicate (a function of no arguments) for timeout seconds (scaled), longer
        while the program is still working; fails early if the process ends."""

        def probe():
            value = predicate()
            if not value and self.proc.poll() is not None:
                raise _Ended(self.proc.returncode)
            return value

        try:
            return wait_until(probe, timeout, what=what, still_working=self.still_working())
        except _Ended as ended:
            raise HarnessError(
                f"process ended with {ended.status} while waiting for {what}; "
                f"stderr:\n{self.stderr_text()[-3000:]}"
            )

    def ask(self, command, prefix, peer_may_exit=False, timeout=30):
        """Sends one request line; returns the first later output line starting with prefix.
        The answer is awaited as by wait_for: timeout (scaled), longer while it is being worked
        on.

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

        line = self.wait_for(answer, timeout, what=f"the answer to {command!r}")
        if peer_may_exit and line.startswith("error") and "DBus.Error.NoReply" in line:
            return line
        assert not line.startswith("error"), line
        return line

    def wait_for_output(self, text, timeout, stream="stdout"):
        """Waits until the text appears in the program's stdout (or stderr); returns all of it."""
        read = self.stdout_text if stream == "stdout" else self.stderr_text
        return self.wait_for(lambda: read() if text in read() else None, timeout, what=repr(text))

    # web views through the inspector
    def pages(self):
        """Every web view as {"url", "title", "socket"}; [] while the inspector is not up."""
        return list_pages(self.inspector_port) if self.inspector_port else []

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
        navigate should do so from a setTimeout, so the answer leaves before the page does.
        timeout is scaled by the time factor."""
        deadline = deadline_in(timeout)

        def wait(known):
            return 0.2 if known else max(0.05, min(1.0, deadline - time.monotonic()))

        while True:
            page = self.page(page_url_substring)
            if not page or not page["socket"]:
                raise HarnessError(f"no web view at {page_url_substring!r}: {self.pages()}")
            inspector = Inspector(self.inspector_port, page["socket"], scaled(timeout))
            try:
                return inspector.attach(deadline, wait).evaluate(expression, deadline)
            except (EOFError, OSError) as error:
                # The page's target can be replaced while it settles after a load; a
                # connection lost before the script was sent is safe to open again.
                if inspector.sent or time.monotonic() >= deadline:
                    raise HarnessError(f"inspector connection lost: {error}")
                time.sleep(0.2)
            finally:
                inspector.close()
