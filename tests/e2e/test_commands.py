"""The desktop_ commands as the settings page calls them through desktopBridge in the real
qmr-desktop: the settings file and the login-start entry, a failed write, argument errors, the
navigation, external-link and notification commands."""

import os
import shutil

from harness import Session, run_tests
import app_support as A




def settings_record(autostart, close_to_tray=True, notifications=True, sound=True):
    return {"autostart": autostart, "closeToTray": close_to_tray,
            "notifications": notifications, "notificationSound": sound}


def test_save_settings_writes_the_file_and_the_login_start_entry():
    with Session() as s:
        app = A.open_settings_page(s)
        assert not os.path.exists(A.login_start_entry(s))

        wanted = settings_record(True, True, False, True)
        assert A.settings_call(app, "desktop_save_settings", {"settings": wanted}) == {"ok": wanted}
        assert A.read_settings_file(s) == A.settings_text(True, True, False, True)
        with open(A.login_start_entry(s), encoding="utf-8") as f:
            assert "--autostart" in f.read()
        state = A.settings_call(app, "desktop_get_state")["ok"]
        assert state == {"settings": wanted, "version": "1.0.1", "platform": "linux"}, state
        # Members reach the page in the record's own order, not sorted.
        keys = app.evaluate("settings.html", "desktopBridge.invoke('desktop_get_state')"
                            ".then(v => [Object.keys(v), Object.keys(v.settings)])")
        assert keys == [["settings", "version", "platform"],
                        ["autostart", "closeToTray", "notifications", "notificationSound"]], keys

        # Positional form, autostart off: the entry goes, the file follows.
        answer = A.settings_call(app, "desktop_save_settings", {"settings": [False, False]})
        assert answer == {"ok": settings_record(False, False)}, answer
        assert not os.path.exists(A.login_start_entry(s))
        assert A.read_settings_file(s) == A.settings_text(False, False)


def test_login_start_on_an_account_without_a_config_directory():
    with Session() as s:
        # A fresh account whose configuration lives elsewhere: no ~/.config yet.
        s.env["XDG_CONFIG_HOME"] = os.path.join(s.root, "config")
        shutil.rmtree(os.path.join(s.home, ".config"))
        app = A.open_settings_page(s)
        wanted = settings_record(True)
        assert A.settings_call(app, "desktop_save_settings", {"settings": wanted}) == {"ok": wanted}
        with open(A.login_start_entry(s), encoding="utf-8") as f:
            assert "--autostart" in f.read()
        assert A.read_settings_file(s) == A.settings_text(True)


def test_failed_write_leaves_the_state_unchanged():
    with Session() as s:
        app = A.open_settings_page(s)
        # A directory where the settings file belongs: every write fails, whoever runs it.
        path = A.settings_file(s)
        os.remove(path)
        os.mkdir(path)
        answer = A.settings_call(app, "desktop_save_settings",
                        {"settings": settings_record(False, close_to_tray=False)})
        assert answer == {"err": "Is a directory (os error 21)"}, answer
        state = A.settings_call(app, "desktop_get_state")["ok"]
        assert state["settings"] == settings_record(False), state
        shutil.rmtree(path)


def test_argument_errors_unknown_names_and_the_other_commands():
    with Session() as s:
        app = A.open_settings_page(s)
        cases = [
            ("desktop_get_statex", {}, {"err": "Command desktop_get_statex not found"}),
            ("desktop_save_settings", {},
             {"err": "invalid args `settings` for command `desktop_save_settings`: "
                     "command desktop_save_settings missing required key settings"}),
            ("desktop_save_settings", {"settings": {"autostart": None}},
             {"err": "invalid args `settings` for command `desktop_save_settings`: "
                     "invalid type: null, expected a boolean"}),
            ("desktop_notify", {"body": 3},
             {"err": "invalid args `title` for command `desktop_notify`: "
                     "command desktop_notify missing required key title"}),
            ("desktop_open_external", {"url": 5},
             {"err": "invalid args `url` for command `desktop_open_external`: "
                     "invalid type: integer `5`, expected a string"}),
            ("desktop_open_path", {"path": "chat"}, {"err": "Invalid QMR path"}),
            ("desktop_open_path", {"path": "/\\evil.example/"}, {"err": "Invalid QMR path"}),
            ("desktop_open_external", {"url": "mailto:a@example.com"},
             {"err": "External URL protocol is not allowed"}),
            ("desktop_open_external", {"url": "/inbox"}, {"err": "Invalid external URL"}),
            ("desktop_notify", {"title": " \u3000", "body": "b"}, {"ok": False}),
            ("desktop_notify", {"title": "Hello", "body": "World", "path": "/inbox"}, {"ok": True}),
            ("desktop_show_settings", {"ignored": 1}, {"ok": None}),
        ]
        for command, args, expected in cases:
            answer = A.settings_call(app, command, args)
            assert answer == expected, (command, args, answer)

        # A site path: the main window goes there.
        watch = A.watch_main_navigation(app)
        assert A.settings_call(app, "desktop_open_path", {"path": "/inbox?tab=2"}) == {"ok": None}
        urls = watch.urls(1, expect=A.site_url("/inbox?tab=2"))
        assert A.site_url("/inbox?tab=2") in urls, urls


if __name__ == "__main__":
    run_tests([
        test_save_settings_writes_the_file_and_the_login_start_entry,
        test_login_start_on_an_account_without_a_config_directory,
        test_failed_write_leaves_the_state_unchanged,
        test_argument_errors_unknown_names_and_the_other_commands,
    ])
