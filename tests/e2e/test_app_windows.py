"""qmr-desktop's windows: closing the main window hides it to the tray or ends the program, the
tray's entries, the settings window, the deep-link event, and quitting."""

import json

from harness import PageServer, Session, build_path, pause, run_tests
import app_support as A
import page_timer

SCREEN = "1600x1200x24"


def start_shown(s, settings=None):
    if settings is not None:
        A.write_settings_file(s, settings)
    app = A.start_app(s)
    A.wait_setup_done(s, app)
    A.wait_main_shown(s, app)
    return app


def closes_hidden(s, app):
    """Closes the main window and waits until it has been hidden with the program running."""
    s.close_window(A.MAIN_TITLE)
    app.wait_for(lambda: not A.main_shown(s), 30, what="the main window to hide")
    pause(1)
    assert app.running(), app.stderr_text()[-2000:]


def hide_to_tray(s, app):
    """The desktop's tray appears, the program's icon registers there, and then closing the
    main window hides it."""
    watcher = A.start_tray_host(s)
    watcher.wait_for_output("registered ", 60)
    closes_hidden(s, app)


def test_close_hides_to_the_tray_and_open_brings_it_back():
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        hide_to_tray(s, app)
        A.click_tray_entry(s, app, "Open QMR")
        A.wait_main_shown(s, app)
        assert A.main_target_url(app) == A.site_url("/")


def test_close_without_close_to_tray_ends_the_program():
    with Session(wm=True, screen=SCREEN) as s:
        A.start_tray_host(s)
        app = start_shown(s, A.settings_text(False, close_to_tray=False))
        s.close_window(A.MAIN_TITLE)
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]


def test_close_ends_the_program_where_the_desktop_shows_no_tray():
    # A hidden window could never come back there: the close is a real one, as with
    # close-to-tray off.
    for desktop in ["no tray at all", "a tray watcher without a host"]:
        with Session(wm=True, screen=SCREEN) as s:
            watcher = A.start_tray_host(s, "--no-host") if "watcher" in desktop else None
            app = start_shown(s)
            if watcher:
                watcher.wait_for_output("registered ", 60)
                watcher.wait_for_output("asked IsStatusNotifierHostRegistered", 60)
            s.close_window(A.MAIN_TITLE)
            assert app.wait_exit(60) == 0, (desktop, app.stderr_text()[-2000:])


def test_close_hides_where_the_desktop_shows_the_tray_however_it_does():
    for desktop in ["a tray watcher whose host comes later", "an X11 system tray"]:
        with Session(wm=True, screen=SCREEN) as s:
            if "watcher" in desktop:
                watcher = A.start_tray_host(s, "--no-host")
                app = start_shown(s)
                watcher.wait_for_output("registered ", 60)
                watcher.wait_for_output("asked IsStatusNotifierHostRegistered", 60)
                assert watcher.ask("host", "host") == "host registered"
                pause(0.5)  # the signal's way to the program
            else:
                tray = s.start([A.XEMBED_TRAY], inspector=False)
                tray.wait_for_output("managing", 30)
                app = start_shown(s)
            closes_hidden(s, app)
            A.click_tray_entry(s, app, "Open QMR")
            A.wait_main_shown(s, app)


def test_quit_ends_the_program_with_the_window_hidden_to_the_tray():
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        hide_to_tray(s, app)
        A.click_tray_entry(s, app, "Quit QMR")
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]


def test_settings_window_opens_once_then_is_focused():
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        A.click_tray_entry(s, app, "Settings")
        title, _, _, width, height = app.wait_for(lambda: s.find_window(A.SETTINGS_TITLE), 60,
                                                  what="the settings window")
        assert (width, height) == (620, 650), (width, height)
        hints = A.size_hints(s, A.SETTINGS_TITLE)
        assert hints["max"] == (620, 650), hints  # not resizable
        app.wait_for_page("settings.html", 30)

        # Bring the main window to the front, then choose the entry again: the same window
        # comes back to the front and no second one is made.
        main_id = A.app_window_ids(s, A.MAIN_TITLE, only_visible=True)[0]
        s._x(["xdotool", "windowactivate", "--sync", main_id])
        app.wait_for(lambda: A.active_window_title(s) == A.MAIN_TITLE, 20, what="main in front")
        A.click_tray_entry(s, app, "Settings")
        app.wait_for(lambda: A.active_window_title(s) == A.SETTINGS_TITLE, 20,
                     what="the settings window to be focused")
        # The page's own command does the same and answers null (extra arguments ignored).
        assert app.evaluate("settings.html", "window.desktopBridge.invoke("
                            "'desktop_show_settings', {extra: 1})") is None
        pause(1)
        assert len(A.app_window_ids(s, A.SETTINGS_TITLE)) == 1
        assert len([p for p in app.pages() if "settings.html" in p["url"]]) == 1

        # Closing the settings window really closes it, whatever closeToTray says.
        s.close_window(A.SETTINGS_TITLE)
        app.wait_for(lambda: not A.app_window_ids(s, A.SETTINGS_TITLE), 30,
                     what="the settings window to close")
        assert app.running(), app.stderr_text()[-2000:]
        # Asked again for a moment: a window search that runs while the settings window is
        # being destroyed can come back empty.
        app.wait_for(lambda: A.main_shown(s), 10, what="the main window to stay shown")

        # Quit with the settings window open ends the program too.
        A.click_tray_entry(s, app, "Settings")
        app.wait_for(lambda: s.find_window(A.SETTINGS_TITLE), 60, what="a new settings window")
        A.click_tray_entry(s, app, "Quit QMR")
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]


def test_main_window_closed_for_good_while_settings_stays_open():
    with Session(wm=True, screen=SCREEN) as s:
        A.start_tray_host(s)
        app = start_shown(s, A.settings_text(False, close_to_tray=False))
        A.click_tray_entry(s, app, "Settings")
        app.wait_for(lambda: s.find_window(A.SETTINGS_TITLE), 60, what="the settings window")
        s.close_window(A.MAIN_TITLE)
        app.wait_for(lambda: not A.app_window_ids(s, A.MAIN_TITLE), 30,
                     what="the main window to close")
        pause(1)
        assert app.running()
        # "Open QMR" has no window to bring back any more.
        A.click_tray_entry(s, app, "Open QMR")
        pause(1)
        assert not A.main_shown(s) and app.running()
        s.close_window(A.SETTINGS_TITLE)  # the last window: the program ends
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]


def test_close_to_tray_switch_changes_what_closing_does():
    with Session(wm=True, screen=SCREEN) as s:
        A.start_tray_host(s)
        app = start_shown(s)
        A.click_tray_entry(s, app, "Settings")
        app.wait_for(lambda: s.find_window(A.SETTINGS_TITLE), 60, what="the settings window")
        app.wait_for_page("settings.html", 30)
        switch = "document.querySelector('[data-setting=closeToTray]')"
        app.wait_for(lambda: app.evaluate("settings.html", f"{switch}.checked") is True, 30,
                     what="the page to show the stored settings")
        # The user's click goes through the page, the bridge and the command to the file.
        app.evaluate("settings.html", f"({switch}.click(), true)")
        app.wait_for(lambda: A.read_settings_file(s) == A.settings_text(False, close_to_tray=False),
                     30, what="the switch to reach the settings file")
        assert app.evaluate("settings.html",
                            "document.querySelector('[data-save-state]').textContent") == "Saved"
        s.close_window(A.SETTINGS_TITLE)
        app.wait_for(lambda: not A.app_window_ids(s, A.SETTINGS_TITLE), 30,
                     what="the settings window to close")
        # Without close-to-tray, closing the main window now ends the program.
        s.close_window(A.MAIN_TITLE)
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]


def test_deep_link_event_from_a_page():
    def emit(app, payload):
        return app.evaluate("settings.html", "window.desktopBridge.invoke('plugin:event|emit', "
                            "{event: 'deep-link://new-url', payload: %s})" % payload)

    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        A.click_tray_entry(s, app, "Settings")
        app.wait_for_page("settings.html", 60)
        cases = [
            # (payload, document requests of the main window)
            ('["qmr://open?path=%2Fy", "no url"]', []),  # one bad element spoils the event
            ('"qmr://open?path=%2Fy"', []),
            ('[]', []),
            ('["https://evil.example/", "qmr://open?path=%2F%2Fevil.example"]', []),
            ('["qmr://open?path=%2Fy"]', [A.site_url("/y")]),
        ]
        for payload, expected in cases:
            watch = A.watch_main_navigation(app)
            emit(app, payload)
            assert watch.urls(2, expect=len(expected)) == expected, payload
        assert A.main_target_url(app) == A.site_url("/y")


def test_tray_registers_with_the_desktops_tray():
    with Session(wm=True, screen=SCREEN) as s:
        watcher = s.start([build_path("tests/e2e/peers/sni_watcher")], inspector=False)
        watcher.wait_for_output("watching", 30)
        app = A.start_app(s, ["--autostart"])
        watcher.wait_for_output("registered ", 60)

        def ask(command, **options):
            return watcher.ask(command, command.split(" ")[0], **options)

        assert ask("item Id") == "item Id 'main-tray'"
        assert ask("item Title") == "item Title 'Quillmere'"
        assert ask("item Status") == "item Status 'Active'"
        entries = ask("layout")[len("layout "):].split("|")
        assert [e.split("=")[0] for e in entries] == ["Open QMR", "Settings", "Quit QMR"], entries
        assert not any(e.endswith(":disabled") for e in entries), entries
        ask("click Open QMR")
        A.wait_main_shown(s, app)
        ask("click Quit QMR", peer_may_exit=True)
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]


def test_navigation_guard_in_the_main_window():
    site_host = A.SITE_ORIGIN.split("://", 1)[1]
    cases = [
        # (where the page asks to go, allowed)
        ("https://evil.example/", False),
        ("https://app.%s/" % site_host, False),
        ("https://%s.evil.example/" % site_host, False),
        ("https://cdn.discord.com/", False),
        ("http://[::1]:4173/", False),
        ("data:text/html,x", False),
        ("https://discord.com/channels/1", True),
        ("http://localhost:4173/", True),
        ("http://127.0.0.1:4174/", True),
        ("http://%s:8443/a?b#c" % site_host, True),
    ]
    with Session(wm=True, screen=SCREEN) as s:
        app = start_shown(s)
        assert A.main_target_url(app) == A.site_url("/")
        last = A.site_url("/")
        for target, allowed in cases:
            watch = A.watch_main_navigation(app)
            watch.run_script("location.href = %s" % json.dumps(target))
            requests = watch.urls(2, expect=1 if allowed else None)
            assert requests == ([target] if allowed else []), (target, requests)
            if allowed:
                last = target
        pause(1)
        assert A.main_target_url(app) == last


TIMER_PAGE = b"<!doctype html><title>timer site</title><body>timer site</body>"


def test_main_window_hidden_to_the_tray_keeps_its_timers_at_full_rate():
    with PageServer(TIMER_PAGE) as server, Session(wm=True, screen=SCREEN) as s:
        site_url = server.url("/timer.html")
        app = start_shown(s)
        A.open_in_main(app, site_url, "timer site")
        page_timer.start(app, site_url)
        hide_to_tray(s, app)
        hidden = page_timer.rate_after(app, site_url)
        assert hidden["hidden"], hidden
        assert hidden["rate"] >= 8, hidden

        # The settings window keeps the engine's defaults: minimized, it is slowed down.
        A.click_tray_entry(s, app, "Settings")
        app.wait_for(lambda: s.find_window(A.SETTINGS_TITLE), 60, what="the settings window")
        app.wait_for_page("settings.html", 30)
        page_timer.start(app, "settings.html")
        s.minimize_window(A.SETTINGS_TITLE)
        settings = page_timer.rate_after(app, "settings.html")
        assert settings["hidden"], settings
        assert settings["rate"] <= 3, settings


LINK_PAGE = (b'<!doctype html><title>links</title><body style="margin:0">'
             b'<a href="/elsewhere" style="display:block;height:100vh">a link</a></body>')


def test_context_menus_offer_only_what_the_window_can_do():
    # The main window opens no new windows and keeps no downloads: a link's menu offers
    # neither. (The inspector the tests turn on adds "Inspect Element".)
    with PageServer(LINK_PAGE) as server, Session(wm=True, screen=SCREEN) as s:
        app = A.start_app(s, env=A.ACCESSIBILITY_ON)
        A.wait_main_shown(s, app)
        A.open_in_main(app, server.url("/links.html"), "links")
        A.right_click(s, A.MAIN_TITLE, 300, 300)
        menu = app.wait_for(lambda: next(iter(A.shown_menus(s)), None), 30,
                            what="the link's menu")
        assert "Open Link" in menu and "Copy Link Location" in menu, menu
        assert not [entry for entry in menu if "Window" in entry or "Download" in entry], menu

    # The settings page has nowhere to go: without its navigation entries its menu is empty, so
    # none is shown; the main window's page keeps them. No inspector here, and the tray is
    # driven through the watcher (the accessibility bridge is on).
    with Session(wm=True, screen=SCREEN) as s:
        watcher = A.start_tray_host(s)
        app = s.start([A.PROGRAM], env=A.ACCESSIBILITY_ON, inspector=False)
        watcher.wait_for_output("registered ", 90)
        A.wait_main_shown(s, app)
        A.right_click(s, A.MAIN_TITLE, 300, 300)
        menu = app.wait_for(lambda: next(iter(A.shown_menus(s)), None), 30,
                            what="the main window's menu")
        assert "Reload" in menu, menu
        s._x(["xdotool", "key", "Escape"], check=True)
        app.wait_for(lambda: not A.shown_menus(s), 30, what="the menu to close")
        watcher.ask("click Settings", "clicked")
        app.wait_for(lambda: s.find_window(A.SETTINGS_TITLE), 60, what="the settings window")
        pause(2)  # the page loads
        A.right_click(s, A.SETTINGS_TITLE, 10, 10)
        pause(2)
        assert A.shown_menus(s) == []
        assert app.running(), app.stderr_text()[-2000:]


if __name__ == "__main__":
    run_tests([
        test_close_hides_to_the_tray_and_open_brings_it_back,
        test_close_without_close_to_tray_ends_the_program,
        test_close_ends_the_program_where_the_desktop_shows_no_tray,
        test_close_hides_where_the_desktop_shows_the_tray_however_it_does,
        test_quit_ends_the_program_with_the_window_hidden_to_the_tray,
        test_settings_window_opens_once_then_is_focused,
        test_main_window_closed_for_good_while_settings_stays_open,
        test_close_to_tray_switch_changes_what_closing_does,
        test_deep_link_event_from_a_page,
        test_tray_registers_with_the_desktops_tray,
        test_navigation_guard_in_the_main_window,
        test_main_window_hidden_to_the_tray_keeps_its_timers_at_full_rate,
        test_context_menus_offer_only_what_the_window_can_do,
    ])
