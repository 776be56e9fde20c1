"""Later launches of qmr-desktop: forwarded to the running instance, which opens their links in
its main window and brings it to the front; the later launch itself ends with status 0."""

import os
import re
import shutil
import subprocess

from harness import Session, pause, run_tests, scaled, wait_until
import app_support as A

SCREEN = "1600x1200x24"
BUS_NAME = A.APP_IDENTIFIER + ".SingleInstance"
OBJECT_PATH = "/" + BUS_NAME.replace(".", "/").replace("-", "_")


def start_shown(s):
    app = A.start_app(s)
    A.wait_setup_done(s, app)
    A.wait_main_shown(s, app)
    return app


def test_later_launch_opens_its_link_in_the_running_window():
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        assert A.main_target_url(app) == A.site_url("/")
        watch = A.watch_main_navigation(app)
        status, out, err = A.later_launch(s, ["qmr://open?path=%2Fchat%3Froom%3D1"])
        assert status == 0, err[-2000:]
        assert out == ""
        assert watch.urls(1, expect=1) == [A.site_url("/chat?room=1")]
        assert A.main_target_url(app) == A.site_url("/chat?room=1")
        # Still one instance, one main window.
        assert app.running()
        assert len(A.app_window_ids(s, A.MAIN_TITLE, only_visible=True)) == 1


def test_later_launch_brings_a_hidden_window_back_whatever_its_arguments():
    cases = [
        [],
        ["qmr://open?path=%2F%2Fevil.example"],  # refused path
        ["qmr://OPEN?path=%2Fx", "https://evil.example/", "javascript:alert(1)", "", "--autostart",
         "qmr://open?path=%2Fx%0Ay", "qmr://open?path=%5C%5Cevil.example"],
    ]
    with Session(wm=True, screen=SCREEN) as s:
        watcher = A.start_tray_host(s)
        app = start_shown(s)
        watcher.wait_for_output("registered ", 60)
        for args in cases:
            s.close_window(A.MAIN_TITLE)  # closeToTray is on and the tray shown: hidden
            app.wait_for(lambda: not A.main_shown(s), 30, what="the main window to hide")
            watch = A.watch_main_navigation(app)
            status, _, err = A.later_launch(s, args)
            assert status == 0, (args, err[-2000:])
            A.wait_main_shown(s, app)
            seen = watch.urls(2)
            assert seen == [], (args, seen)
            assert app.running()
        assert A.main_target_url(app) == A.site_url("/")


def test_links_are_handled_in_order():
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        watch = A.watch_main_navigation(app)
        status, _, err = A.later_launch(
            s, ["qmr://open?path=%2Fa", "not a link", "qmr://open", "qmr://open?path=%2Fb%23c"])
        assert status == 0, err[-2000:]
        urls = watch.urls(2, expect=A.site_url("/b#c"))
        # Each navigation may cancel the one before; the order of the requests is the links'.
        assert urls[-1] == A.site_url("/b#c"), (urls, A.main_target_url(app))
        assert urls == sorted(urls, key=[A.site_url("/a"), A.site_url("/"),
                                         A.site_url("/b#c")].index), urls
        pause(1)
        assert A.main_target_url(app) == A.site_url("/b#c")


def test_xdg_open_on_a_desktop_it_does_not_know_reaches_the_running_instance():
    # Without a known desktop, xdg-open reads the handler entry's Exec line itself.
    unknown_desktop = {"XDG_CURRENT_DESKTOP": None, "DESKTOP_SESSION": None}
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        status, out, err = s.run(["xdg-open", "qmr://open?path=%2Fx"], 60, env=unknown_desktop)
        assert status == 0, (status, out, err[-2000:])
        app.wait_for(lambda: A.main_target_url(app) == A.site_url("/x"), 60,
                     what="the main window to go to /x")
        assert app.running()
        assert len(A.app_window_ids(s, A.MAIN_TITLE, only_visible=True)) == 1


def test_later_launch_forwards_without_webkit():
    """A launch that only forwards runs no other program (no WebKit helper process) and touches
    nothing of the website data that the running instance's web views keep."""
    strace = shutil.which("strace")
    assert strace, "strace is not installed (scripts/deps.sh)"
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        website = [os.path.join(s.env["XDG_DATA_HOME"], A.APP_IDENTIFIER),
                   os.path.join(s.env["XDG_CACHE_HOME"], A.APP_IDENTIFIER)]
        # The running instance keeps its website data there, so the check below means something.
        app.wait_for(lambda: os.path.isdir(website[0]), 60, what="the website data directory")
        watch = A.watch_main_navigation(app)
        trace = os.path.join(s.root, "later-launch.trace")
        status, _, err = s.run([strace, "-f", "-qq", "-s", "4096", "-o", trace,
                                "-e", "trace=%process,%file",
                                A.PROGRAM, "qmr://open?path=%2Fforwarded"], 120)
        assert status == 0, err[-2000:]
        # Still forwarded: the running instance opens the link.
        seen = watch.urls(1, expect=1)
        assert seen == [A.site_url("/forwarded")], seen
        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        programs = [m.group(1) for m in (re.search(r'execve\("([^"]*)"', line) for line in lines)
                    if m]
        assert programs == [A.PROGRAM], programs
        touched = [line for line in lines if any(d in line for d in website)]
        assert touched == [], touched[:5]
        assert app.running()


def name_owned(s):
    reply = subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + BUS_NAME],
        env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=scaled(10))
    return b"boolean true" in reply.stdout


def forward_call(s, args):
    """Forwards a launch as a later launch does, with its one call on the bus, and no more."""
    argv = "[" + ", ".join(repr(a) for a in [A.PROGRAM, *args]) + "]"
    status, _, err = s.run(["gdbus", "call", "--session", "--dest", BUS_NAME, "--object-path",
                            OBJECT_PATH, "--method", "org.SingleInstance.DBus.ExecuteCallback",
                            "--timeout", "60", argv, "/"], 90)
    assert status == 0, err


def forward_launch(s, args):
    status, _, err = A.later_launch(s, args, env=A.ACCESSIBILITY_ON)
    assert status == 0, err[-2000:]


def test_a_launch_forwarded_as_soon_as_the_name_is_owned_reaches_the_main_window():
    """The first instance owns the name before its setup has made the main window (and before
    WebKit is loaded for it): a launch forwarded at that moment still opens its link there."""
    rounds = [forward_call, forward_call, forward_call, forward_launch, forward_launch]
    with Session(wm=True, screen=SCREEN) as s:
        for n, forward in enumerate(rounds):
            app = A.start_app(s, env=A.ACCESSIBILITY_ON)
            wait_until(lambda: name_owned(s), 60, interval=0, what="the single-instance name")
            path = "/forwarded-%d" % n
            forward(s, ["qmr://open?path=" + path.replace("/", "%2F")])
            app.wait_for(lambda: A.main_page(app), 60, what="the main window's web view")
            assert A.main_target_url(app) == A.site_url(path), (n, forward.__name__)
            assert app.running()
            app.terminate()
            wait_until(lambda: not name_owned(s), 30, what="the name to be released")


if __name__ == "__main__":
    run_tests([
        test_later_launch_opens_its_link_in_the_running_window,
        test_later_launch_brings_a_hidden_window_back_whatever_its_arguments,
        test_links_are_handled_in_order,
        test_xdg_open_on_a_desktop_it_does_not_know_reaches_the_running_instance,
        test_later_launch_forwards_without_webkit,
        test_a_launch_forwarded_as_soon_as_the_name_is_owned_reaches_the_main_window,
    ])
