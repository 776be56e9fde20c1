"""Window shell: the web views' data directory, so cookies and storage outlive a run."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PageServer, Session, build_path, pause, run_tests  # noqa: E402

FIXTURE = build_path("tests/e2e/fixture/qmr_shell_fixture")
IDENTIFIER = "com.quillmere.desktop.fixture"


PAGE = b"<!doctype html><title>stored</title><body>stored</body>"


def run_once(session, url, script):
    app = session.start([FIXTURE, "--window", "main", "--title", "Storage", "--url", url])
    app.wait_for_output("ready", 60)
    app.wait_for(lambda: (app.page("/page.html") or {}).get("title") == "stored", 30,
                 what="page")
    value = app.evaluate("/page.html", script)
    app.send("exit 0")
    assert app.wait_exit(30) == 0, app.stderr_text()[-2000:]
    return value


def test_cookies_and_storage_persist_in_the_local_data_directory():
    # One server for both runs: the page keeps its origin, port included.
    with PageServer(PAGE) as server, Session() as s:
        url = server.url("/page.html")
        run_once(s, url, "(document.cookie = 'kept=yes; max-age=3600', "
                         "localStorage.setItem('kept', 'yes'), 0)")
        data_dir = os.path.join(s.env["XDG_DATA_HOME"], IDENTIFIER)
        assert os.path.isdir(data_dir), os.listdir(s.env["XDG_DATA_HOME"])
        # Give the network process a moment to write what it holds.
        pause(1)
        again = run_once(s, url, "[document.cookie, localStorage.getItem('kept')]")
        assert again[0] == "kept=yes", again
        assert again[1] == "yes", again


if __name__ == "__main__":
    run_tests([test_cookies_and_storage_persist_in_the_local_data_directory])
