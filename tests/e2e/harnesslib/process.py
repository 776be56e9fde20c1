"""A program started by Session.start: its output, its input, its end, and its web views seen
through the inspector."""

import os
import subprocess
import tempfile
import time

from .base import HarnessError, StopWaiting, kill_group, wait_until
from .inspector import Inspector, list_pages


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
        navigate should do so from a setTimeout, so the answer leaves before the page does."""
        deadline = time.monotonic() + timeout

        def wait(known):
            return 0.2 if known else max(0.05, min(1.0, deadline - time.monotonic()))

        while True:
            page = self.page(page_url_substring)
            if not page or not page["socket"]:
                raise HarnessError(f"no web view at {page_url_substring!r}: {self.pages()}")
            inspector = Inspector(self.inspector_port, page["socket"], timeout)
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
