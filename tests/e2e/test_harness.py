"""The harness itself: a file's cases are listed and run by name, and a case that needs a fixed
port never waits on it. As root each case runs in a network namespace of its own, so a port
held outside it is free inside; elsewhere a taken fixed port fails the case at once, naming it.
Every wait scales with QMR_E2E_TIME_FACTOR, and a program's waits go on while it works.

The children run copies of the harness files from a temporary directory that an unprivileged
user can read."""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))

from bridge_support import DevServer  # noqa: E402
from harness import (  # noqa: E402
    HarnessError,
    Session,
    pause,
    run_tests,
    scaled,
    source_path,
    time_factor,
    wait_until,
)

TIME_FACTOR = "QMR_E2E_TIME_FACTOR"

HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = 65534

# A file of cases as the tests write them; each case prints its name when it runs.
NAMED_CASES = """
from harness import run_tests

def test_first():
    print("ran test_first")

def test_second():
    print("ran test_second")

def test_left_out():
    print("ran test_left_out")

if __name__ == "__main__":
    run_tests([test_first, test_second])
"""

# A case that serves the development origin on its fixed port and fetches a page from it.
DEV_ORIGIN_CASE = """
import os, sys, urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))
from bridge_support import DevServer
from harness import run_tests, scaled

def test_serves_the_development_origin():
    with DevServer():
        with urllib.request.urlopen("http://127.0.0.1:4173/remote.html",
                                    timeout=scaled(10)) as page:
            assert page.status == 200

if __name__ == "__main__":
    run_tests([test_serves_the_development_origin])
"""


class HeldPort:
    """Holds 127.0.0.1:PORT with a listening socket, as another program on the machine would.
    When something else holds it already, that does as well."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            self.sock.bind(("127.0.0.1", port))
            self.sock.listen()
        except OSError:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.sock:
            self.sock.close()
        return False


class ChildTree:
    """A temporary copy of the harness files and one file of cases, readable by everyone."""

    def __init__(self, cases_text):
        self.root = tempfile.mkdtemp(prefix="qmr-harness-")
        os.chmod(self.root, 0o755)
        e2e = os.path.join(self.root, "tests", "e2e")
        shutil.copytree(os.path.join(HERE, "bridge", "pages"), os.path.join(e2e, "bridge", "pages"))
        shutil.copy(os.path.join(HERE, "harness.py"), e2e)
        shutil.copytree(os.path.join(HERE, "harnesslib"), os.path.join(e2e, "harnesslib"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(os.path.join(HERE, "bridge", "bridge_support.py"), os.path.join(e2e, "bridge"))
        self.cases = os.path.join(e2e, "test_child.py")
        with open(self.cases, "w", encoding="utf-8") as f:
            f.write(cases_text)
        for base, dirs, files in os.walk(self.root):
            for name in dirs:
                os.chmod(os.path.join(base, name), 0o755)
            for name in files:
                os.chmod(os.path.join(base, name), 0o644)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def run(self, args, unprivileged=False, timeout=60):
        """(status, output, seconds) of the file of cases run with args in a fresh process,
        outside any private network this process is in; unprivileged drops to nobody as root."""
        env = {k: v for k, v in os.environ.items() if k != "QMR_E2E_PRIVATE_NETWORK"}
        env["QMR_SOURCE_DIR"] = self.root
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        python = sys.executable
        drop = {}
        if unprivileged and os.geteuid() == 0:
            # The interpreter running this may sit in root's home, which nobody cannot enter.
            python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else python
            drop = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        started = time.monotonic()
        result = subprocess.run([python, self.cases] + args, cwd=self.root, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=scaled(timeout), **drop)
        return (result.returncode, result.stdout.decode(errors="replace"),
                time.monotonic() - started)


def test_cases_are_listed_and_run_by_name():
    with ChildTree(NAMED_CASES) as tree:
        status, output, _ = tree.run(["--list"])
        assert status == 0, output
        # The list is the run_tests list; a test_ function left out of it is reported.
        lines = output.splitlines()
        assert lines[:2] == ["test_first", "test_second"], output
        assert any("test_left_out is not in the run_tests list" in line for line in lines[2:])

        status, output, _ = tree.run(["test_second"])
        assert status == 0, output
        assert "ran test_second" in output and "ran test_first" not in output, output
        assert "1 passed, 0 failed" in output, output

        status, output, _ = tree.run([])
        assert status == 0, output
        assert "ran test_first" in output and "ran test_second" in output, output
        assert "ran test_left_out" not in output, output

        status, output, _ = tree.run(["test_left_out"])
        assert status == 2, output
        assert "no case test_left_out in the run_tests list" in output, output


def test_a_taken_fixed_port_fails_at_once_naming_it():
    with HeldPort(4173):
        started = time.monotonic()
        try:
            DevServer()
        except HarnessError as error:
            message = str(error)
        else:
            raise AssertionError("the development server bound a port that is held")
        assert time.monotonic() - started < scaled(2), "waited on the held port"
        assert "127.0.0.1:4173 is in use" in message, message
    # Once free, the same server binds it and serves the development origin's pages.
    with DevServer():
        with urllib.request.urlopen("http://127.0.0.1:4173/remote.html",
                                    timeout=scaled(10)) as page:
            with open(source_path("tests/e2e/bridge/pages/remote.html"), "rb") as f:
                assert page.read() == f.read()


def test_a_case_needing_a_held_port_runs_in_its_own_network_as_root():
    private = bool(os.environ.get("QMR_E2E_PRIVATE_NETWORK"))
    with ChildTree(DEV_ORIGIN_CASE) as tree, HeldPort(4173):
        # Where this case got a private network, a root child gets one of its own too, in which
        # the port held here is free.
        if private:
            status, output, _ = tree.run([])
            assert status == 0, output
            assert "1 passed, 0 failed" in output, output
        # Without root the case cannot leave this network: it fails at once, naming the port.
        status, output, seconds = tree.run([], unprivileged=True)
        assert status == 1, output
        assert "127.0.0.1:4173 is in use by another process" in output, output
        assert seconds < scaled(15), f"took {seconds:.1f}s:\n{output}"


class TimeFactor:
    """QMR_E2E_TIME_FACTOR set to a value (None: unset) while the `with` lasts."""

    def __init__(self, value):
        self.value = value

    def __enter__(self):
        self.saved = os.environ.get(TIME_FACTOR)
        os.environ.pop(TIME_FACTOR, None)
        if self.value is not None:
            os.environ[TIME_FACTOR] = self.value
        return self

    def __exit__(self, *exc):
        os.environ.pop(TIME_FACTOR, None)
        if self.saved is not None:
            os.environ[TIME_FACTOR] = self.saved
        return False


def test_every_wait_scales_with_the_time_factor():
    def after(seconds):
        started = time.monotonic()
        return lambda: time.monotonic() - started >= seconds

    # A wait of 1 s for something that takes 2 s: too short alone, long enough three times over.
    with TimeFactor(None):
        try:
            wait_until(after(2), 1, what="two seconds")
        except HarnessError as error:
            assert "timed out after 1s waiting for two seconds" in str(error), error
        else:
            raise AssertionError("a wait of 1 s outlasted 2 s")
    with TimeFactor("3"):
        assert time_factor() == 3
        wait_until(after(2), 1, what="two seconds")
        started = time.monotonic()
        pause(0.3)
        assert time.monotonic() - started >= 0.9
        assert scaled(10) == 30
    with TimeFactor("0.5"):
        assert scaled(10) == 5
    for bad in ("0", "-1", "two", "inf", "nan"):
        with TimeFactor(bad):
            try:
                scaled(1)
            except HarnessError as error:
                assert "QMR_E2E_TIME_FACTOR" in str(error), error
            else:
                raise AssertionError(f"QMR_E2E_TIME_FACTOR={bad} was taken")


# A program that works for the given seconds, using a core, and then says so; or one that waits
# idle as long (a program that is stuck).
BUSY = ("import sys, time\nend = time.monotonic() + float(sys.argv[1])\n"
        "while time.monotonic() < end: pass\nprint('done', flush=True)\n")
IDLE = "import sys, time\ntime.sleep(float(sys.argv[1]))\nprint('done', flush=True)\n"


def test_waits_go_on_while_the_program_works_and_fail_when_nothing_moves():
    with Session(display=False, bus=False) as s:
        # Working three times as long as the wait allows: each wait goes on, and sees it end.
        busy = s.start([sys.executable, "-c", BUSY, str(scaled(3))], inspector=False)
        assert "done" in busy.wait_for_output("done", 1)
        busy = s.start([sys.executable, "-c", BUSY, str(scaled(3))], inspector=False)
        assert busy.wait_exit(1) == 0
        status, out, _ = s.run([sys.executable, "-c", BUSY, str(scaled(3))], 1)
        assert (status, out) == (0, "done\n")
        # Idle as long, it fails each wait after the timeout, not later.
        for wait in (lambda idle: idle.wait_for_output("done", 1),
                     lambda idle: idle.wait_exit(1)):
            idle = s.start([sys.executable, "-c", IDLE, str(scaled(6))], inspector=False)
            started = time.monotonic()
            try:
                wait(idle)
            except HarnessError as error:
                assert "timed out after" in str(error), error
            else:
                raise AssertionError("a wait outlasted an idle program")
            assert time.monotonic() - started < scaled(3)
            idle.terminate()
        started = time.monotonic()
        try:
            s.run([sys.executable, "-c", IDLE, str(scaled(6))], 1)
        except HarnessError as error:
            assert "nothing moving" in str(error), error
        else:
            raise AssertionError("Session.run outlasted an idle program")
        assert time.monotonic() - started < scaled(3)


if __name__ == "__main__":
    run_tests([
        test_cases_are_listed_and_run_by_name,
        test_a_taken_fixed_port_fails_at_once_naming_it,
        test_a_case_needing_a_held_port_runs_in_its_own_network_as_root,
        test_every_wait_scales_with_the_time_factor,
        test_waits_go_on_while_the_program_works_and_fail_when_nothing_moves,
    ])
