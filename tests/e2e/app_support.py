"""Helpers for the end-to-end cases of the real qmr-desktop (tests/e2e/test_app_*.py).

Standard library only, on top of harness.py and its inspector client: where the program keeps
its files in a session's temporary HOME, when a start has finished its setup step, where the
main window's page is trying to go (the page cannot load without a network), and the tray
menu driven over D-Bus the way a desktop's tray would drive it.
"""

import json
import os
import re
import subprocess
import time

from harness import HarnessError, build_path, deadline_in, scaled, wait_until
from harnesslib.inspector import Inspector

MAIN_TITLE = "Quillmere"
SETTINGS_TITLE = "QMR Settings"
TRAY_MENU_PATH = "/org/ayatana/NotificationItem/main_tray/Menu"

# The settings file as the program writes it for these four values.
SETTINGS_TEXT = (
    '{{\n  "autostart": {},\n  "closeToTray": {},\n  "notifications": {},\n'
    '  "notificationSound": {}\n}}'
)


def _cache_value(name, default):
    try:
        with open(build_path("CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                m = re.match(re.escape(name) + r":[A-Z]+=(.*)$", line.rstrip("\n"))
                if m:
                    return m.group(1)
    except OSError:
        pass
    return default


SITE_ORIGIN = _cache_value("QMR_SITE_ORIGIN", "https://quillmere.com").rstrip("/")
APP_IDENTIFIER = _cache_value("QMR_APP_IDENTIFIER", "com.quillmere.desktop")
PROGRAM = build_path("qmr-desktop")
SNI_WATCHER = build_path("tests/e2e/peers/sni_watcher")
XEMBED_TRAY = build_path("tests/e2e/peers/xembed_tray")
A11Y_MENUS = build_path("tests/e2e/peers/a11y_menus")
# The harness turns GTK's accessibility bridge off for speed. Users' desktops have it on, and it
# talks to the session bus while GTK starts: pass this as env= to run the program as they do.
# With it on, the program has a second connection on the session bus that does not answer
# the tray menu's calls: drive the tray through start_tray_host's watcher, not tray_menu().
ACCESSIBILITY_ON = {"NO_AT_BRIDGE": None, "GTK_A11Y": None}


def site_url(path):
    """The URL a site path resolves to on the origin."""
    return SITE_ORIGIN + path


def settings_text(autostart, close_to_tray=True, notifications=True, sound=True):
    return SETTINGS_TEXT.format(*(json.dumps(v) for v in (autostart, close_to_tray,
                                                          notifications, sound)))


def settings_file(session):
    return os.path.join(session.env["XDG_CONFIG_HOME"], APP_IDENTIFIER, "desktop-settings.json")


def write_settings_file(session, text):
    path = settings_file(session)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read_settings_file(session):
    with open(settings_file(session), encoding="utf-8") as f:
        return f.read()


def login_start_entry(session):
    return os.path.join(session.home, ".config", "autostart", "QMR.desktop")


def handler_entry(session):
    return os.path.join(session.env["XDG_DATA_HOME"], "applications",
                        "qmr-desktop-handler.desktop")


def start_app(session, args=(), env=None):
    return session.start([PROGRAM, *args], env=env)


def main_page(app):
    """The main window's web view in the inspector listing (the only non-local page)."""
    for page in app.pages():
        if page["socket"] and "settings.html" not in page["url"]:
            return page
    return None


def wait_setup_done(session, app, timeout=90):
    """Waits until setup has run to its end: the main window's web view exists and the tray's
    menu is served on the bus (the tray comes after the main window)."""
    app.wait_for(lambda: main_page(app), timeout, what="the main window's web view")
    app.wait_for(lambda: tray_menu(session, app), timeout, what="the tray menu")
    # The scheme registration and the command line's links follow the tray in the same turn.
    app.wait_for(lambda: os.path.exists(handler_entry(session)), timeout, what="handler entry")


def open_settings_page(session, env=None):
    """Starts the program, opens its settings window from the tray and waits for the page's
    bridge: the program and the page, ready for settings_call."""
    app = start_app(session, env=env)
    wait_setup_done(session, app)
    click_tray_entry(session, app, "Settings")
    app.wait_for_page("settings.html", 60)
    # The page's own script has asked for the state once it runs; wait for the bridge too.
    app.wait_for(lambda: app.evaluate("settings.html", "typeof desktopBridge === 'object'"), 30,
                 what="the bridge in the settings page")
    return app


def settings_call(app, command, args=None, timeout=15):
    """{"ok": value} or {"err": text} of one call from the settings page."""
    call = f"desktopBridge.invoke({json.dumps(command)}"
    if args is not None:
        call += f", {json.dumps(args)}"
    call += ")"
    return app.evaluate("settings.html", f"{call}.then(v => ({{ok: v}}), e => ({{err: e}}))",
                        timeout=timeout)


def wait_main_shown(session, app, timeout=60):
    return app.wait_for(lambda: session.find_window(MAIN_TITLE), timeout,
                        what="the main window to be shown")


def app_window_ids(session, title, only_visible=False):
    """The program's own top-level windows with this title (the tray's stand-in window, when the
    desktop has no tray, carries the tooltip as its title too)."""
    found = []
    for wid in session.window_ids(title, only_visible=only_visible):
        if "qmr-desktop" in session._x(["xprop", "-id", wid, "WM_CLASS"]):
            found.append(wid)
    return found


def main_shown(session):
    return bool(app_window_ids(session, MAIN_TITLE, only_visible=True))


def size_hints(session, title):
    """{"min": (w, h) or None, "max": (w, h) or None} of the program's window with this title."""
    ids = app_window_ids(session, title)
    if not ids:
        return None
    text = session._x(["xprop", "-id", ids[0], "WM_NORMAL_HINTS"])
    hints = {"min": None, "max": None}
    for key in ("min", "max"):
        m = re.search(r"program specified %simum size: (\d+) by (\d+)" % key, text)
        if m:
            hints[key] = (int(m.group(1)), int(m.group(2)))
    return hints


# --- where the main window's page is going ---------------------------------------------------


def _connect(app, page, timeout=15.0):
    """An inspector connection to a web view, speaking to its page target."""
    deadline = deadline_in(timeout)
    while True:
        inspector = None
        try:
            inspector = Inspector(app.inspector_port, page["socket"],
                                  max(1.0, deadline - time.monotonic()))
            return inspector.attach(deadline, lambda known: 0.5)
        except (EOFError, OSError, HarnessError) as error:
            # The inspector drops a connection opened while the last one still closes, and
            # a settling page may replace its target: nothing was sent yet, so try again.
            if inspector:
                inspector.close()
            if time.monotonic() >= deadline:
                raise HarnessError(f"no inspector connection to the page: {error}")
            time.sleep(0.2)


def _settled_page(app, deadline):
    """An inspector connection to the main window's page once its load has ended: a loaded
    page or the engine's error page has a body with text, the blank start page has none. The
    same document must still be there a second later, since a navigation that waited for the
    first page to commit may be under way and a reload now would cancel it."""
    while True:
        # The inspector's listing can come late from a busy program: wait for it.
        page = app.wait_for(lambda: main_page(app), 30, what="the main window's web view")
        inspector = _connect(app, page)
        try:
            answer = inspector.call("Runtime.evaluate", {
                "expression": "(() => { const seen = window.__e2eSeen === true; "
                              "window.__e2eSeen = true; return [location.href, "
                              "document.readyState, document.body ? "
                              "document.body.innerText.length : 0, seen]; })()",
                "returnByValue": True},
                timeout=max(1.0, min(scaled(5.0), deadline - time.monotonic())))
            last = answer.get("result", {}).get("result", {}).get("value")
            if last and last[2] and last[3]:
                return inspector
        except (EOFError, OSError, HarnessError) as error:
            # The connection went away with the load, or its target was replaced by the next
            # document's and will never answer: ask again.
            last = repr(error)
        inspector.close()
        if time.monotonic() > deadline:
            raise HarnessError(f"the main window's page did not finish loading: {page} {last}")
        time.sleep(1.0 if last and isinstance(last, list) and last[2] else 0.2)


def main_target_url(app, timeout=30):
    """The URL the main window's page is showing or, when it could not load (no network),
    was trying to reach: a reload goes back to that URL, and its document request says it.
    While the first load has not yet failed, the page is still the blank start page: retry."""
    deadline = deadline_in(timeout)
    seen = None
    while time.monotonic() < deadline:
        # A reload while a load is still pending would cancel it: wait for the page to settle.
        inspector = _settled_page(app, deadline)
        try:
            inspector.send("Network.enable")
            inspector.send("Page.reload")
            for message in inspector.events(scaled(5)):
                if message.get("method") == "Network.requestWillBeSent" and \
                        message["params"].get("type") == "Document":
                    seen = message["params"]["request"]["url"]
                    break
        except (EOFError, OSError):
            pass  # the connection went away (the page settling): ask again
        finally:
            inspector.close()
        if seen and seen != "about:blank":
            return seen
        time.sleep(0.5)
    raise HarnessError(f"the main window's page made no document request on reload ({seen})")


def watch_main_navigation(app):
    """Starts recording the main window's document requests; call .urls(timeout) later."""
    # A load still under way (the first one, say) would be recorded as if the test had caused
    # it: start recording once it has ended.
    deadline = deadline_in(30)
    while True:
        inspector = _settled_page(app, deadline)
        try:
            inspector.call("Network.enable")
            break
        except (EOFError, OSError):
            inspector.close()  # a new load took the connection: wait for it too

    class Watch:
        def run_script(self, expression):
            """Runs a script in the page over the same connection (one per page at a time)."""
            inspector.send("Runtime.evaluate", {"expression": expression})

        def urls(self, settle, expect=None):
            """The document requests seen: over `settle` seconds; or, when `expect` is given,
            until it is met (at most 60 s) and `settle` more seconds. `expect` is a number of
            requests, or the URL of the request that ends the wait."""
            found = []
            deadline = deadline_in(60 if expect else settle)
            while time.monotonic() < deadline:
                for message in inspector.events(min(0.5, max(0.05, deadline - time.monotonic()))):
                    if message.get("method") == "Network.requestWillBeSent" and \
                            message["params"].get("type") == "Document" and \
                            message["params"]["request"]["url"] != "about:blank":
                        found.append(message["params"]["request"]["url"])
                if expect and (expect in found if isinstance(expect, str)
                               else len(found) >= expect):
                    expect = None
                    deadline = deadline_in(settle)
            inspector.close()
            return found

    return Watch()


def open_in_main(app, url, title):
    """Sends the main window to a page, as the page itself would, and waits until it shows it
    (its title is `title`)."""
    main_target_url(app)  # the first load has ended
    watch = watch_main_navigation(app)
    watch.run_script("location.href = %s" % json.dumps(url))
    assert url in watch.urls(1, expect=1)
    app.wait_for(lambda: (app.page(url) or {}).get("title") == title, 30,
                 what=f"the main window on {url}")


# --- the tray menu over the session bus --------------------------------------------------------


def start_tray_host(session, *args):
    """The desktop's tray as the session bus offers it: a StatusNotifierWatcher (with a host
    that shows the items, unless args hold "--no-host"). Closing the main window hides it only
    where the desktop shows the tray icon; a case that hides it waits for the registration
    (watcher.wait_for_output("registered ", ...)) before closing."""
    watcher = session.start([SNI_WATCHER, *args], inspector=False)
    watcher.wait_for_output("watching", 30)
    return watcher



def _gdbus(session, *args, timeout=10):
    result = subprocess.run(["gdbus", "call", "--session", *args], env=session.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=scaled(timeout))
    if result.returncode != 0:
        raise HarnessError("gdbus failed: " + result.stderr.decode(errors="replace"))
    return result.stdout.decode(errors="replace")


def bus_name_of(session, app):
    """The unique bus name of the program's own connection that serves the tray menu."""
    names = re.findall(r"'(:[0-9.]+)'", _gdbus(
        session, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
        "--method", "org.freedesktop.DBus.ListNames"))
    for name in names:
        try:
            pid = _gdbus(session, "--dest", "org.freedesktop.DBus", "--object-path",
                         "/org/freedesktop/DBus", "--method",
                         "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        except HarnessError:
            continue
        if re.search(r"\b%d\b" % app.pid, pid):
            try:
                _tray_layout(session, name)
            except HarnessError:
                continue
            return name
    return None


def _tray_layout(session, name):
    return _gdbus(session, "--dest", name, "--object-path", TRAY_MENU_PATH, "--method",
                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]")


def tray_menu(session, app):
    """[(item id, label)] of the tray menu as the bus serves it ("-" for a separator), or None
    while it is not served."""
    name = bus_name_of(session, app)
    if not name:
        return None
    layout = _tray_layout(session, name)
    items = []
    for m in re.finditer(r"<\((\d+), \{([^}]*)\}, @av \[\]\)>", layout):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        if "'type': <'separator'>" in props:
            items.append((int(m.group(1)), "-"))
        elif label:
            items.append((int(m.group(1)), label.group(1).replace("_", "")))
    return items or None


def click_tray_entry(session, app, label):
    """Chooses a tray menu entry by its label, as the desktop's tray does when clicked."""
    name = bus_name_of(session, app)
    if not name:
        raise HarnessError("the tray menu is not on the bus")
    for item, item_label in tray_menu(session, app) or []:
        if item_label == label:
            try:
                _gdbus(session, "--dest", name, "--object-path", TRAY_MENU_PATH, "--method",
                       "com.canonical.dbusmenu.Event", "--", str(item), "clicked", "<0>", "0")
            except HarnessError as error:
                # "Quit QMR" may end the program before the menu's reply goes out.
                if "NoReply" not in str(error):
                    raise
            return
    raise HarnessError(f"no tray entry {label!r}")


def later_launch(session, args, timeout=60, env=None):
    """Runs a second qmr-desktop to its end: (status, stdout, stderr)."""
    return session.run([PROGRAM, *args], timeout, env=env)


def shown_menus(session):
    """The menus the program shows now, read over the accessibility bus as assistive technology
    reads them (start the program with ACCESSIBILITY_ON): [[entry label, ...], ...], "-" for a
    separator."""
    status, out, err = session.run([A11Y_MENUS, "qmr-desktop"], 30)
    if status != 0:
        raise HarnessError("reading the menus failed: " + err)
    return [line[len("menu "):].split("|") for line in out.splitlines()
            if line.startswith("menu ")]


def right_click(session, title, x, y):
    """A right click at (x, y) inside the program's shown window with this title."""
    window = app_window_ids(session, title, only_visible=True)[0]
    session._x(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "3"],
               check=True)


def active_window_title(session):
    return session._x(["xdotool", "getactivewindow", "getwindowname"]).strip()

