"""The real program's desktop services on a private bus: what a notification request sends to
the desktop's notification server, and the tray as a StatusNotifierWatcher sees it."""


from harness import Session, build_path, run_tests
import app_support as A

NOTIFY_SERVER = build_path("tests/e2e/peers/notify_server")
WATCHER = build_path("tests/e2e/peers/sni_watcher")


def notifications(server):
    return [line[len("notify "):] for line in server.stdout_text().splitlines()
            if line.startswith("notify ")]


def test_notify_sends_exactly_the_request():
    with Session(wm=True) as s:
        server = s.start([NOTIFY_SERVER], inspector=False)
        server.wait_for_output("serving", 30)
        app = A.open_settings_page(s)

        answer = A.settings_call(app, "desktop_notify",
                        {"title": "  Hello ", "body": "\n\nWorld\n", "path": "/inbox?tab=2"})
        assert answer == {"ok": True}, answer
        server.wait_for(lambda: notifications(server), 30, what="the Notify call")
        assert notifications(server) == [
            "('qmr-desktop', uint32 0, 'qmr-desktop', 'Hello', 'World', @as [], "
            "{'sound-name': <'default'>}, -1)"]

        # Without sound: silent, so no sound hint; the extra entry never travels.
        quiet = {"autostart": False, "closeToTray": True, "notifications": True,
                 "notificationSound": False}
        assert A.settings_call(app, "desktop_save_settings", {"settings": quiet}) == {"ok": quiet}
        assert A.settings_call(app, "desktop_notify", {"title": "T", "body": "B"}) == {"ok": True}
        server.wait_for(lambda: len(notifications(server)) == 2, 30, what="the second Notify")
        assert notifications(server)[1] == (
            "('qmr-desktop', uint32 0, 'qmr-desktop', 'T', 'B', @as [], @a{sv} {}, -1)")


def test_a_notification_server_that_never_answers_holds_nothing():
    with Session(wm=True) as s:
        server = s.start([NOTIFY_SERVER, "--never-answer"], inspector=False)
        server.wait_for_output("serving", 30)
        app = A.open_settings_page(s)

        # Ten notifications, none awaited; each answer is kept as it comes.
        app.evaluate("settings.html", """(() => {
            window.notes = [];
            for (let i = 0; i < 10; i++)
                desktopBridge.invoke("desktop_notify", {title: "T" + i, body: "B"}).then(
                    v => window.notes.push({ok: v}), e => window.notes.push({err: e}));
            return true;
        })()""")
        server.wait_for(lambda: len(notifications(server)) >= 4, 30, what="the Notify calls")
        # The server holds its calls: the program's other work goes on.
        assert A.settings_call(app, "desktop_show_settings", {}, timeout=3) == {"ok": None}
        server.wait_for(lambda: len(notifications(server)) == 10, 30, what="all ten Notify calls")
        # Each one fails at its deadline, with the reason.
        notes = app.wait_for(
            lambda: (lambda n: n if len(n) == 10 else None)(
                app.evaluate("settings.html", "window.notes")), 30, what="ten answers")
        assert notes == [{"err": "the notification server did not answer within 5 seconds"}] * 10, \
            notes


def test_tray_as_a_watcher_sees_it():
    with Session(wm=True) as s:
        watcher = s.start([WATCHER], inspector=False)
        watcher.wait_for_output("watching", 30)
        app = A.start_app(s)
        A.wait_setup_done(s, app)
        watcher.wait_for_output("registered ", 30)

        ask = watcher.ask

        assert ask("item Title", "item Title") == "item Title 'Quillmere'"
        assert ask("item Status", "item Status") == "item Status 'Active'"
        icon = ask("item IconName", "item IconName")[len("item IconName "):].strip("'")
        with open(icon, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        entries = ask("layout", "layout")[len("layout "):].split("|")
        assert [e.split("=")[0] for e in entries] == ["Open QMR", "Settings", "Quit QMR"], entries
        ask("click Quit QMR", "clicked Quit QMR", peer_may_exit=True)
        assert app.wait_exit(30) == 0


if __name__ == "__main__":
    run_tests([test_notify_sends_exactly_the_request,
               test_a_notification_server_that_never_answers_holds_nothing,
               test_tray_as_a_watcher_sees_it])
