"""Window shell: the web views' data directory, so cookies and storage outlive a run."""

import http.server
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, build_path, run_tests  # noqa: E402

FIXTURE = build_path("tests/e2e/fixture/qmr_shell_fixture")
IDENTIFIER = "com.quillmere.desktop.fixture"


class _Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>stored</title><body>stored</body>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def serve():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/page.html"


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
    server, url = serve()
    try:
        with Session() as s:
            run_once(s, url, "(document.cookie = 'kept=yes; max-age=3600', "
                             "localStorage.setItem('kept', 'yes'), 0)")
            data_dir = os.path.join(s.env["XDG_DATA_HOME"], IDENTIFIER)
            assert os.path.isdir(data_dir), os.listdir(s.env["XDG_DATA_HOME"])
            # Give the network process a moment to write what it holds.
            time.sleep(1)
            again = run_once(s, url, "[document.cookie, localStorage.getItem('kept')]")
            assert again[0] == "kept=yes", again
            assert again[1] == "yes", again
    finally:
        server.shutdown()


if __name__ == "__main__":
    run_tests([test_cookies_and_storage_persist_in_the_local_data_directory])
