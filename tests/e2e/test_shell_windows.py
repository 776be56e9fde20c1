"""Window shell: windows as created, close requests, the end of the loop, exit statuses, work
posted from other threads, setup and build failures, the navigation filter."""

import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import HarnessError, Session, build_path, pause, run_tests, wait_until  # noqa: E402
import page_timer  # noqa: E402

FIXTURE = build_path("tests/e2e/fixture/qmr_shell_fixture")
SCREEN_W, SCREEN_H = 1280, 1024


def write_pages(session):
    """start.html, other.html and blocked.html in a directory of the session; their URLs."""
    root = os.path.join(session.root, "pages")
    os.makedirs(root, exist_ok=True)
    urls = {}
    for name in ("start", "other", "blocked"):
        path = os.path.join(root, name + ".html")
        with open(path, "w") as f:
            f.write(f"<!doctype html><title>{name}</title><body>{name}</body>")
        urls[name] = "file://" + path
    return urls


def start_fixture(session, *args):
    app = session.start([FIXTURE, *args])
    app.wait_for_output("ready", 60)
    return app


def wait_line(app, line, timeout=30):
    app.wait_for(lambda: line in app.stdout_text().splitlines(), timeout, what=repr(line))


def test_window_attributes_as_created():
    with Session(wm=True) as s:
        app = start_fixture(
            s,
            "--window", "main", "--title", "Shell Main", "--size", "800x600", "--min", "400x300",
            "--center", "--bg", "070A0F",
            "--window", "fixed", "--title", "Shell Fixed", "--size", "620x650", "--fixed",
            "--window", "later", "--title", "Shell Hidden", "--size", "300x200", "--hidden",
        )
        main = wait_until(lambda: s.find_window("Shell Main"), 30, what="main window")
        fixed = wait_until(lambda: s.find_window("Shell Fixed"), 30, what="fixed window")
        _, x, y, w, h = main
        assert (w, h) == (800, 600), main
        assert abs(x - (SCREEN_W - w) // 2) <= 40 and abs(y - (SCREEN_H - h) // 2) <= 60, main
        assert fixed[3:] == (620, 650), fixed

        hints = s.window_hints("Shell Main")
        assert hints["min"] == (400, 300), hints
        assert hints["max"] is None, hints  # resizable
        fixed_hints = s.window_hints("Shell Fixed")
        assert fixed_hints["min"] == fixed_hints["max"] == (620, 650), fixed_hints
        # No icon of their own: the context's window icon.
        assert s.window_icon_size("Shell Main") == (32, 32)
        assert s.window_icon_size("Shell Fixed") == (32, 32)

        # Created hidden: the window exists but is not shown until asked.
        assert s.find_window("Shell Hidden") is None, s.visible_windows()
        app.send("visible later")
        wait_line(app, "ok visible later false")
        app.send("show later")
        hidden = wait_until(lambda: s.find_window("Shell Hidden"), 30, what="shown window")
        assert hidden[3:] == (300, 200), hidden

        # about:blank paints nothing of its own: the page's background colour shows.
        pause(1)
        assert s.pixel(x + w // 2, y + h // 2) == (7, 10, 15), s.pixel(x + w // 2, y + h // 2)


def test_refused_close_keeps_the_window():
    with Session(wm=True) as s:
        app = start_fixture(
            s,
            "--prevent-close", "main",
            "--window", "main", "--title", "Kept Window",
            "--window", "other", "--title", "Other Window",
        )
        wait_until(lambda: s.find_window("Kept Window"), 30, what="window")
        s.close_window("Kept Window")
        wait_line(app, "event main close_requested main-thread")
        pause(1)
        assert s.find_window("Kept Window"), s.visible_windows()
        assert app.running()
        # The same through the shell's own close request.
        app.send("close main")
        wait_line(app, "ok close main")
        # The request is answered when posted; the event follows on the main thread.
        app.wait_for(lambda: app.stdout_text().count("event main close_requested") >= 2, 10,
                     what="the second close request")
        assert app.stdout_text().count("event main close_requested") == 2
        pause(0.5)
        assert s.find_window("Kept Window"), s.visible_windows()
        assert "event main destroyed" not in app.stdout_text()
        # An unrefused close destroys the window; the other one keeps the program running.
        s.close_window("Other Window")
        wait_line(app, "event other destroyed main-thread")
        wait_until(lambda: not s.window_ids("Other Window"), 10, what="other window to go")
        app.send("visible other")
        wait_line(app, "error visible other: no window other")
        assert app.running()


def test_last_window_closing_ends_with_0():
    with Session(wm=True) as s:
        app = start_fixture(
            s,
            "--window", "main", "--title", "Last Shown",
            "--window", "tray", "--title", "Last Hidden", "--hidden",
        )
        wait_until(lambda: s.find_window("Last Shown"), 30, what="window")
        s.close_window("Last Shown")
        wait_line(app, "event main destroyed main-thread")
        # A hidden window still exists: the program goes on.
        pause(1)
        assert app.running(), app.stderr_text()
        app.send("close tray")
        assert app.wait_exit(30) == 0
        assert "event tray destroyed" in app.stdout_text()


def test_exit_request_status_is_the_process_status():
    cases = [
        ("exit 3", 3),  # from the request thread
        ("exit-from-worker 5", 5),  # from a task
        ("exit 0", 0),
        ("exit 42", 42),
    ]
    with Session() as s:
        for request, status in cases:
            app = start_fixture(s, "--window", "main", "--title", "Exit Window")
            app.send(request)
            got = app.wait_exit(30)
            assert got == status, (request, got, app.stderr_text()[-2000:])


def test_requests_from_other_threads_run_in_order_on_the_main_thread():
    with Session() as s:
        app = start_fixture(s, "--window", "main", "--title", "Order Window")
        app.send("post-from-worker 200")
        wait_line(app, "posted " + ",".join(str(i) for i in range(200)) + " main-thread yes")
        # Window requests made off the main thread are carried out in the order made.
        for request in ("hide main", "visible main", "show main", "visible main", "hide main",
                        "visible main"):
            app.send(request)
        # Visibility is answered from the main thread, hide and show from the request thread:
        # wait for all three answers before looking at their order.
        def visible_answers():
            lines = app.stdout_text().splitlines()
            answers = [line for line in lines if line.startswith("ok visible main")]
            return answers if len(answers) >= 3 else None

        answers = app.wait_for(visible_answers, 30, what="three visibility answers")
        assert answers == ["ok visible main false", "ok visible main true",
                           "ok visible main false"], app.stdout_text()
        wait_until(lambda: s.find_window("Order Window") is None, 10, what="window hidden")


def test_requests_for_a_window_being_created_wait_for_it_in_order():
    # No window yet, so creating one opens WebKit first; requests made meanwhile by another
    # thread find the window and are carried out once it is built, in the order made.
    with Session(wm=True) as s:
        app = start_fixture(s)
        app.send("create-while-asked late")
        wait_line(app, "ok create-while-asked late")

        def answers():
            lines = [line for line in app.stdout_text().splitlines()
                     if line.split(" ")[1:2] in (["hide"], ["show"])]
            return lines if len(lines) >= 3 else None

        assert app.wait_for(answers, 30, what="three answers") == [
            "ok hide late", "ok show late", "ok hide late"], app.stdout_text()
        app.send("visible late")
        wait_line(app, "ok visible late false")
        pause(1)
        assert s.find_window("late") is None


def test_unminimize_and_focus():
    with Session(wm=True) as s:
        app = start_fixture(s, "--window", "main", "--title", "Focus Main",
                            "--window", "other", "--title", "Focus Other")
        wait_until(lambda: s.find_window("Focus Main") and s.find_window("Focus Other"), 30,
                   what="both windows")
        s.minimize_window("Focus Main")
        wait_until(lambda: s.find_window("Focus Main") is None, 10, what="minimized")
        app.send("unminimize main")
        wait_until(lambda: s.find_window("Focus Main"), 10, what="unminimized")

        app.send("focus other")
        wait_until(lambda: s.active_window_title() == "Focus Other", 10, what="other focused")
        app.send("focus main")
        wait_until(lambda: s.active_window_title() == "Focus Main", 10, what="main focused")


def test_label_in_use_is_refused():
    with Session() as s:
        app = start_fixture(s, "--window", "main", "--title", "Label Window")
        app.send("create main")
        wait_line(app, 'error create main: a window with the label "main" already exists')
        app.send("create second about:blank")
        wait_line(app, "ok create second about:blank")
        app.send("visible second")
        wait_line(app, "ok visible second true")
        wait_until(lambda: len(app.pages()) == 2, 30, what="two web views")


def test_setup_error_stops_with_101():
    with Session() as s:
        code, out, err = s.run([FIXTURE, "--setup-error", "no tray for you",
                                "--window", "main"], 60)
        assert code == 101, (code, err)
        assert ("Failed to setup app: error encountered during setup hook: no tray for you"
                in err), err
        assert "stopped at" in err and "thread '" in err, err
        assert "ready" not in out


def test_build_failures_stop_with_101():
    cases = [
        # No display: building opens it first.
        ({"DISPLAY": None}, [], "error while running QMR: failed to open the display"),
        # The first service that fails ends the build with its error.
        ({}, ["--service", "one", "--service-error", "service said no", "--service", "three"],
         "error while running QMR: service said no"),
    ]
    with Session() as s:
        for env, args, text in cases:
            code, out, err = s.run([FIXTURE, *args, "--window", "main"], 60, env=env)
            assert code == 101, (args, code, err)
            assert text in err, (args, err)
            assert "ready" not in out, out
            # Services before the failing one were initialised, in order; later ones never.
            assert "service three" not in out, out
            assert out.count("service one") == (1 if "--service" in args else 0), out


def test_services_initialise_in_registration_order():
    with Session() as s:
        app = start_fixture(s, "--service", "first", "--service", "second", "--service", "third",
                            "--window", "main")
        lines = app.stdout_text().splitlines()
        assert lines[:4] == ["service first", "service second", "service third", "ready"], lines


def test_navigation_filter_cancels_and_the_page_stays():
    with Session() as s:
        s_pages = write_pages(s)
        app = start_fixture(s, "--window", "main", "--title", "Filter Window",
                            "--url", s_pages["start"], "--deny", "blocked")
        app.wait_for(lambda: (app.page("start.html") or {}).get("title") == "start", 30,
                     what="start page")
        # Requested by the shell's navigate.
        app.send("navigate main " + s_pages["blocked"])
        wait_line(app, "navigation refused " + s_pages["blocked"])
        # Requested by the page itself.
        app.evaluate("start.html",
                     f"(setTimeout(() => {{ location.href = {s_pages['blocked']!r}; }}, 0), 0)")
        app.wait_for(lambda: app.stdout_text().count("navigation refused") >= 2, 20,
                     what="second refusal")
        # New windows are not opened, by the filter or otherwise.
        app.evaluate("start.html",
                     f"(setTimeout(() => window.open({s_pages['other']!r}), 0), 0)")
        pause(2)
        pages = app.pages()
        assert [p["url"] for p in pages] == [s_pages["start"]], pages
        app.send("url main")
        wait_line(app, "ok url main " + s_pages["start"])
        # An allowed navigation goes through.
        app.send("navigate main " + s_pages["other"])
        app.wait_for(lambda: (app.page("other.html") or {}).get("title") == "other", 30,
                     what="other page")


class _FirstPages(BaseHTTPRequestHandler):
    """/slow: a page that answers after two seconds; /download: a file no window shows."""

    def do_GET(self):
        if self.path == "/slow":
            pause(2)
            body, kind = b"<!doctype html><title>slow</title><body>slow</body>", "text/html"
        else:
            body, kind = b"\0" * 64, "application/octet-stream"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_navigation_asked_during_the_first_load_is_carried_out_after_it():
    # A navigation asked while a window's first load is under way waits until that load has
    # committed, or has ended with nothing to show (a download is refused), and then goes ahead.
    server = ThreadingHTTPServer(("127.0.0.1", 0), _FirstPages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        for first in ("/slow", "/download"):
            with Session() as s:
                s_pages = write_pages(s)
                start = f"http://127.0.0.1:{server.server_address[1]}{first}"
                app = start_fixture(s, "--window", "main", "--url", start)
                app.send("navigate main " + s_pages["other"])
                wait_line(app, "ok navigate main " + s_pages["other"])
                app.wait_for(lambda: (app.page("other.html") or {}).get("title") == "other", 30,
                             what=f"other page after {first}")
                pause(2.5)  # past the slow page's answer: nothing takes the window back
                assert [p["url"] for p in app.pages()] == [s_pages["other"]], (first, app.pages())
    finally:
        server.shutdown()
        server.server_close()


def test_hidden_window_without_throttling_keeps_its_timers_at_full_rate():
    with Session() as s:
        root = os.path.join(s.root, "pages")
        os.makedirs(root)
        urls = {}
        for name in ("unthrottled", "default"):
            path = os.path.join(root, name + ".html")
            with open(path, "w") as f:
                f.write(f"<!doctype html><title>{name}</title><body>{name}</body>")
            urls[name] = "file://" + path
        app = start_fixture(s, "--window", "fast", "--title", "Unthrottled", "--no-throttling",
                            "--url", urls["unthrottled"],
                            "--window", "slow", "--title", "Default", "--url", urls["default"])
        for name in ("unthrottled", "default"):
            app.wait_for(lambda: (app.page(name + ".html") or {}).get("title") == name, 30,
                         what=name + " page")
            page_timer.start(app, name + ".html")
        shown = page_timer.rate_after(app, "unthrottled.html")
        assert shown["rate"] >= 8 and not shown["hidden"], shown
        for label in ("fast", "slow"):
            app.send("hide " + label)
            wait_line(app, "ok hide " + label)
        fast = page_timer.rate_after(app, "unthrottled.html")
        slow = page_timer.rate(app, "default.html")
        assert fast["hidden"] and slow["hidden"], (fast, slow)
        assert fast["rate"] >= 8, fast
        # A window that keeps the default is slowed down once hidden.
        assert slow["rate"] <= 3, slow


if __name__ == "__main__":
    run_tests([
        test_window_attributes_as_created,
        test_refused_close_keeps_the_window,
        test_last_window_closing_ends_with_0,
        test_exit_request_status_is_the_process_status,
        test_requests_from_other_threads_run_in_order_on_the_main_thread,
        test_requests_for_a_window_being_created_wait_for_it_in_order,
        test_unminimize_and_focus,
        test_label_in_use_is_refused,
        test_setup_error_stops_with_101,
        test_build_failures_stop_with_101,
        test_services_initialise_in_registration_order,
        test_navigation_filter_cancels_and_the_page_stays,
        test_navigation_asked_during_the_first_load_is_carried_out_after_it,
        test_hidden_window_without_throttling_keeps_its_timers_at_full_rate,
    ])
