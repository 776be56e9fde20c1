"""The harness itself: a file's cases are listed and run by name, and a case that needs a fixed
port never waits on it. As root each case runs in a network namespace of its own, so a port
held outside it is free inside; elsewhere a taken fixed port fails the case at once, naming it.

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
from harness import HarnessError, run_tests, source_path  # noqa: E402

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
from harness import run_tests

def test_serves_the_development_origin():
    with DevServer():
        with urllib.request.urlopen("http://127.0.0.1:4173/remote.html", timeout=10) as page:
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
                                timeout=timeout, **drop)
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
        assert time.monotonic() - started < 2, "waited on the held port"
        assert "127.0.0.1:4173 is in use" in message, message
    # Once free, the same server binds it and serves the development origin's pages.
    with DevServer():
        with urllib.request.urlopen("http://127.0.0.1:4173/remote.html", timeout=10) as page:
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
        assert seconds < 15, f"took {seconds:.1f}s:\n{output}"


if __name__ == "__main__":
    run_tests([
        test_cases_are_listed_and_run_by_name,
        test_a_taken_fixed_port_fails_at_once_naming_it,
        test_a_case_needing_a_held_port_runs_in_its_own_network_as_root,
    ])
