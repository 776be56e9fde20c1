"""qmr-desktop's start: the settings file and the login-start state, the main window, the tray,
the scheme registration, and a setup that cannot register the scheme."""

import itertools
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time

from harness import Session, build_path, pause, run_tests, scaled, wait_until
import app_support as A

SCREEN = "1600x1200x24"  # room for the 1280 x 820 main window and its frame


def test_first_start():
    with Session(wm=True, screen=SCREEN) as s:
        app = A.start_app(s)
        A.wait_setup_done(s, app)
        title, x, y, width, height = A.wait_main_shown(s, app)
        assert (width, height) == (1280, 820), (width, height)
        assert A.size_hints(s, A.MAIN_TITLE)["min"] == (900, 620)
        # Centred on the 1600 x 1200 screen (the frame adds a border and a title bar).
        assert abs(x + width / 2 - 800) <= 4 and abs(y + height / 2 - 600) <= 40, (x, y)

        # No login-start entry: autostart off, the rest at their defaults, pretty-printed.
        assert A.read_settings_file(s) == A.settings_text(False)
        assert not os.path.exists(A.login_start_entry(s))

        with open(A.handler_entry(s), encoding="utf-8") as f:
            lines = f.read().splitlines()
        assert lines[0] == "[Desktop Entry]", lines
        assert "MimeType=x-scheme-handler/qmr" in lines, lines
        # The program's path needs no quotes, so it has none: every opener can run it.
        assert "Exec=" + os.path.realpath(A.PROGRAM) + " %u" in lines, lines
        status, out, _ = s.run(["xdg-mime", "query", "default", "x-scheme-handler/qmr"], 30)
        assert status == 0 and out.strip() == "qmr-desktop-handler.desktop", out

        items = [label for _, label in A.tray_menu(s, app)]
        assert items == ["Open QMR", "Settings", "-", "Quit QMR"], items
        assert A.main_target_url(app) == A.site_url("/")
        assert app.running()


def test_login_start_state_wins_over_the_file():
    cases = [
        # (login-start entry present, file text before, file text after)
        (True, '{"autostart": false, "closeToTray": false, "extra": 1}',
         A.settings_text(True, close_to_tray=False)),
        (False, '{"autostart": true, "notificationSound": false}',
         A.settings_text(False, sound=False)),
        (True, "{not json", A.settings_text(True)),
    ]
    for entry, before, after in cases:
        with Session(wm=True, screen=SCREEN) as s:
            if entry:
                os.makedirs(os.path.dirname(A.login_start_entry(s)), exist_ok=True)
                with open(A.login_start_entry(s), "w", encoding="utf-8") as f:
                    f.write("[Desktop Entry]\nType=Application\nName=QMR\n")
            A.write_settings_file(s, before)
            app = A.start_app(s)
            A.wait_setup_done(s, app)
            assert A.read_settings_file(s) == after, (before, A.read_settings_file(s))
            # Setup only reads the entry; it never creates or removes it.
            assert os.path.exists(A.login_start_entry(s)) == entry, before


def test_settings_that_cannot_be_written_still_take_effect():
    with Session(wm=True, screen=SCREEN) as s:
        # A file where the configuration directory should be: the settings cannot be written
        # (file modes would not stop root).
        config_dir = os.path.dirname(A.settings_file(s))
        with open(config_dir, "w", encoding="utf-8") as f:
            f.write("not a directory")
        os.makedirs(os.path.dirname(A.login_start_entry(s)), exist_ok=True)
        with open(A.login_start_entry(s), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\n")
        app = A.start_app(s)
        A.wait_setup_done(s, app)
        A.wait_main_shown(s, app)
        A.click_tray_entry(s, app, "Settings")
        app.wait_for_page("settings.html", 60)
        state = app.evaluate("settings.html", "window.desktopBridge.invoke('desktop_get_state')")
        assert state["settings"] == {"autostart": True, "closeToTray": True,
                                     "notifications": True, "notificationSound": True}, state
        with open(config_dir, encoding="utf-8") as f:
            assert f.read() == "not a directory"


def test_a_fifo_at_a_path_the_program_reads_does_not_stall_the_start():
    def is_fifo(path):
        return stat.S_ISFIFO(os.lstat(path).st_mode)

    def regular_handler_entry(s):
        path = A.handler_entry(s)
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    cases = [
        # (the path, what must hold once the window is shown)
        # Read as the defaults, and left as it is: the rewrite fails on it.
        (A.settings_file, lambda s: is_fifo(A.settings_file(s))),
        # No entry: one is written in its place.
        (A.handler_entry,
         lambda s: "MimeType=x-scheme-handler/qmr" in wait_until(
             lambda: regular_handler_entry(s), 30, what="the handler entry")),
        # Compared with the icon the program would write, then replaced by it.
        (lambda s: tray_icon_file(s, s.env), lambda s: is_png(tray_icon_file(s, s.env))),
        # No entry, so start at login is off, and the FIFO is left as it is.
        (A.login_start_entry,
         lambda s: is_fifo(A.login_start_entry(s))
         and A.read_settings_file(s) == A.settings_text(False)),
    ]
    for path_of, holds in cases:
        with Session(wm=True, screen=SCREEN) as s:
            path = path_of(s)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.mkfifo(path)  # nothing ever writes to it or reads from it
            app = A.start_app(s)
            A.wait_setup_done(s, app, timeout=60)
            A.wait_main_shown(s, app)
            assert holds(s), path


def tray_icon_file(session, env):
    """Where the program keeps the tray icon's file: under the runtime directory, or the cache
    directory where there is none."""
    base = env.get("XDG_RUNTIME_DIR") or env["XDG_CACHE_HOME"]
    return os.path.join(base, A.APP_IDENTIFIER, "tray", "main-tray.png")


def is_png(path):
    with open(path, "rb") as f:
        return f.read(8) == b"\x89PNG\r\n\x1a\n"


def read_only_program(directory):
    """The program's command with `directory` read-only for it. As root file modes would not
    stop it: a read-only mount of the directory in a mount namespace of its own does."""
    if os.geteuid() != 0:
        os.chmod(directory, 0o555)
        return [A.PROGRAM]
    return ["unshare", "-m", "sh", "-c", 'mount -o bind,ro "$0" "$0" && exec "$@"', directory,
            A.PROGRAM]


def test_the_tray_icon_file_is_written_only_when_missing_or_different():
    with Session() as s:
        no_runtime = {"XDG_RUNTIME_DIR": None}
        icon = tray_icon_file(s, {"XDG_CACHE_HOME": s.env["XDG_CACHE_HOME"]})
        os.makedirs(os.path.dirname(icon))
        with open(icon, "wb") as f:
            f.write(b"an older icon")
        app = A.start_app(s, env=no_runtime)
        A.wait_setup_done(s, app)
        assert is_png(icon)
        with open(icon, "rb") as f:
            png = f.read()
        A.click_tray_entry(s, app, "Quit QMR")
        assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]

        # The same file in a directory that takes no write (a full or read-only home): the
        # start goes on with it.
        directory = os.path.dirname(icon)
        try:
            app = s.start(read_only_program(directory), env=no_runtime)
            A.wait_setup_done(s, app)
            A.click_tray_entry(s, app, "Quit QMR")
            assert app.wait_exit(60) == 0, app.stderr_text()[-2000:]
        finally:
            os.chmod(directory, 0o755)
        with open(icon, "rb") as f:
            assert f.read() == png


def test_visibility_and_links_of_the_command_line():
    link_x = "qmr://open?path=%2Fx"
    cases = [
        # (arguments, shown, where the main window's page goes)
        (["--autostart"], False, "/"),
        (["--autostart", link_x], True, "/x"),
        ([link_x, "--autostart"], True, "/x"),
        (["--autostart", "QMR://open?path=%2Fx"], True, "/x"),  # hidden start, shown by the link
        (["--autostart", "qmr://open?path=%2F%2Fevil.example"], True, "/"),  # refused path
        (["--autostart", "qmr:open?path=%2Fx"], False, "/"),  # no host: no link at all
        (["--autostart=1"], True, "/"),
        (["--autostart", b"qmr://open?path=%2Fx\xff"], True, "/x%EF%BF%BD"),  # not UTF-8
    ]
    for args, shown, path in cases:
        with Session(wm=True, screen=SCREEN) as s:
            app = A.start_app(s, args)
            A.wait_setup_done(s, app)
            if shown:
                A.wait_main_shown(s, app)
            else:
                assert A.main_page(app), args  # created, but never shown
                pause(1.5)
                assert not A.main_shown(s), args
            assert A.main_target_url(app) == A.site_url(path), args
            assert [label for _, label in A.tray_menu(s, app)][-1] == "Quit QMR"


def _alive(pid):
    """Whether the process is there and not a zombie waiting for its parent."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def test_a_desktop_tool_that_never_ends_does_not_hold_the_start():
    # Each script writes the process ids it leaves behind to PIDS, then never ends.
    never = 'echo $$ >> "$PIDS"\nexec sleep 100000\n'
    forks = 'sleep 100000 &\necho $! >> "$PIDS"\necho $$ >> "$PIDS"\nwait\n'
    cases = [("xdg-mime", never), ("xdg-mime", forks), ("update-desktop-database", never)]
    for tool, script in cases:
        bin_dir = tempfile.mkdtemp(prefix="qmr-path-")
        pids_file = os.path.join(bin_dir, "pids")
        path = os.path.join(bin_dir, tool)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n" + script.replace("$PIDS", pids_file))
        os.chmod(path, 0o755)

        def pids():
            try:
                with open(pids_file, encoding="utf-8") as f:
                    return [int(line) for line in f.read().split()]
            except OSError:
                return []

        try:
            # As users run it: accessibility bridge on, so the tray is read through a watcher.
            with Session(wm=True, screen=SCREEN) as s:
                watcher = A.start_tray_host(s)
                app = A.start_app(s, env={**A.ACCESSIBILITY_ON,
                                          "PATH": bin_dir + os.pathsep + s.env["PATH"]})
                A.wait_main_shown(s, app, timeout=10)
                watcher.wait_for_output("registered ", 10)
                entries = watcher.ask("layout", "layout")[len("layout "):].split("|")
                assert [e.split("=")[0] for e in entries] == \
                    ["Open QMR", "Settings", "Quit QMR"], (tool, entries)
                # The tool and everything it started were ended, and the registration went on.
                assert pids(), (tool, script)
                app.wait_for(lambda: not any(_alive(pid) for pid in pids()), 10,
                             what="the stopped tool and its children to be gone")
                if tool != "xdg-mime":
                    status, out, _ = s.run(
                        ["xdg-mime", "query", "default", "x-scheme-handler/qmr"], 30)
                    assert out.strip() == "qmr-desktop-handler.desktop", (tool, out)
                assert app.running()
        finally:
            for pid in pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            shutil.rmtree(bin_dir, ignore_errors=True)


def run_under_debugger(s, args, path):
    """Runs the program under gdb with a breakpoint where setup hands the command line to the
    deep-link handling: (the program's exit status or None when it was stopped there, stderr)."""
    gdb = shutil.which("gdb")
    assert gdb, "gdb is not installed (scripts/deps.sh)"
    status, out, err = s.run(
        [gdb, "-nx", "-batch", "-ex", "set pagination off",
         "-ex", "break qmr::handle_deep_link_arguments", "-ex", "run", "-ex", "kill",
         "--args", A.PROGRAM, *args], 180, env={"PATH": path})
    assert status == 0 or "exited with code" in out, out[-2000:]
    if "hit Breakpoint 1, qmr::handle_deep_link_arguments" in out:
        return None, err
    exited = re.search(r"exited with code (\d+)", out)
    return (int(exited.group(1), 8) if exited else 0), err


def test_setup_fails_when_the_scheme_cannot_be_registered():
    args = ["--autostart", "qmr://open?path=%2Fx"]
    # A PATH with the desktop database tool but without xdg-mime.
    bin_dir = tempfile.mkdtemp(prefix="qmr-path-")
    try:
        tool = shutil.which("update-desktop-database")
        assert tool, "update-desktop-database is not installed"
        os.symlink(tool, os.path.join(bin_dir, "update-desktop-database"))
        with Session(wm=True, screen=SCREEN) as s:
            status, out, err = s.run([A.PROGRAM, *args], 120, env={"PATH": bin_dir})
            assert status == 101, (status, err[-2000:])
            prefix = "Failed to setup app: error encountered during setup hook: "
            line = next((l for l in err.splitlines() if l.startswith(prefix)), None)
            assert line and len(line) > len(prefix), err[-2000:]
            assert out == ""
            # The steps before the registration ran: the settings file was rewritten.
            assert A.read_settings_file(s) == A.settings_text(False)

        # The command line's links are never handed on: the program ends first. With the
        # tools in place, the same start does reach them.
        with Session(wm=True, screen=SCREEN) as s:
            status, err = run_under_debugger(s, args, bin_dir)
            assert status == 101, err[-2000:]
        with Session(wm=True, screen=SCREEN) as s:
            status, err = run_under_debugger(s, args, os.environ["PATH"])
            assert status is None, err[-2000:]
    finally:
        shutil.rmtree(bin_dir, ignore_errors=True)


def test_a_webkit_library_that_cannot_serve_stops_the_start():
    # WebKit is opened when the main window is made: a library of its name that lacks its
    # functions (a broken install) fails that window, and so the setup, with the reason.
    lib_dir = tempfile.mkdtemp(prefix="qmr-lib-")
    try:
        empty = os.path.join(lib_dir, "empty.c")
        with open(empty, "w") as f:
            f.write("int qmr_not_webkit;\n")
        library = os.path.join(lib_dir, "libwebkit2gtk-4.1.so.0")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", library, empty], check=True)
        with Session(wm=True, screen=SCREEN) as s:
            status, out, err = s.run([A.PROGRAM], 120, env={"LD_LIBRARY_PATH": lib_dir})
            assert status == 101, (status, err[-2000:])
            line = "Failed to setup app: error encountered during setup hook: " \
                   "libwebkit2gtk-4.1.so.0 has no "
            assert any(l.startswith(line) for l in err.splitlines()), err[-2000:]
            assert out == ""
            assert not s.visible_windows()
    finally:
        shutil.rmtree(lib_dir, ignore_errors=True)


def hello_reply(serial, name):
    """The bus's answer to a client's Hello (call number `serial`): its unique name."""
    body = struct.pack("<I", len(name)) + name.encode() + b"\0"
    # Header fields, each 8-aligned: REPLY_SERIAL (5) "u", then SIGNATURE (8) "g" of "s".
    fields = bytes([5, 1]) + b"u\0" + struct.pack("<I", serial) + bytes([8, 1]) + b"g\0\1s\0"
    header = b"l" + bytes([2, 1, 1]) + struct.pack("<III", len(body), 1, len(fields)) + fields
    return header + b"\0" * (-len(header) % 8) + body


def serve_welcome(listener, answer_hello):
    """A bus at a listening socket that lets every client in, answers its Hello or not, and
    then never answers anything again."""
    def serve(conn, name):
        with conn, conn.makefile("rb") as reader:
            if reader.read(1) != b"\0":
                return
            for line in reader:  # the authentication, one line each way
                if line.startswith(b"AUTH EXTERNAL"):
                    conn.sendall(b"OK " + b"0" * 32 + b"\r\n")
                elif line.startswith(b"AUTH"):
                    conn.sendall(b"REJECTED EXTERNAL\r\n")
                elif line.startswith(b"NEGOTIATE_UNIX_FD"):
                    conn.sendall(b"AGREE_UNIX_FD\r\n")
                elif line.startswith(b"BEGIN"):
                    break
            header = reader.read(16)  # the first message is the Hello
            if answer_hello and len(header) == 16:
                conn.sendall(hello_reply(struct.unpack("<I", header[8:12])[0], name))
            while reader.read1(4096):
                pass

    def accept():
        for n in itertools.count(1):
            try:
                conn, _ = listener.accept()
            except OSError:
                return  # closed: the case is over
            threading.Thread(target=serve, args=(conn, ":1.%d" % n), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()


def test_without_a_session_bus_the_start_stops_before_any_window():
    empty_bin = tempfile.mkdtemp(prefix="qmr-path-")
    silent_dir = tempfile.mkdtemp(prefix="qmr-bus-")
    # A socket that accepts connections and never says a word.
    silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    silent.bind(os.path.join(silent_dir, "bus"))
    silent.listen(8)
    # Ones that let clients in and then answer nothing but their Hello, or not even that.
    welcoming = []
    for name, answer_hello in (("hello-only", True), ("no-hello", False)):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(silent_dir, name))
        listener.listen(8)
        serve_welcome(listener, answer_hello)
        welcoming.append(listener)
    cases = [
        # Nobody at the address.
        (lambda s: {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(s.root, "no-bus")},
         "Could not connect: No such file or directory"),
        # A bus that never answers, one that answers only the Hello, one that answers not even
        # that: the bounded wait ends the start.
        ({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(silent_dir, "bus")},
         "the session bus did not answer within 5 seconds"),
        ({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(silent_dir, "hello-only")},
         "the session bus did not answer within 5 seconds"),
        ({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(silent_dir, "no-hello")},
         "the session bus did not answer within 5 seconds"),
        # No address, and no bus to find or start (no dbus-launch on the PATH).
        ({"DBUS_SESSION_BUS_ADDRESS": None, "PATH": empty_bin}, None),
    ]
    # GTK's accessibility bridge, on as on users' desktops, speaks to the bus with no deadline
    # of its own while GTK starts; and off, as the other cases run.
    bridge = [A.ACCESSIBILITY_ON, {}]
    prefix = "error while running QMR: "
    try:
        for (env, text), accessibility in itertools.product(cases, bridge):
            with Session(screen=SCREEN) as s:
                env = {**accessibility, **(env(s) if callable(env) else env)}
                started = time.monotonic()
                status, out, err = s.run([A.PROGRAM], 60, env=env)
                # Bounded by the program's own wait for the bus, 5 seconds.
                assert time.monotonic() - started < scaled(15), (env, err[-2000:])
                assert status == 101, (env, status, err[-2000:])
                line = next((l for l in err.splitlines() if l.startswith(prefix)), None)
                assert line and len(line) > len(prefix), (env, err[-2000:])
                if text:
                    assert line == prefix + text, (env, line)
                assert out == ""
                # Stopped before setup: the settings file, which setup writes before it creates
                # any window, was never written, nor the scheme handler registered.
                assert not os.path.exists(A.settings_file(s)), env
                assert not os.path.exists(A.handler_entry(s)), env
                assert not A.app_window_ids(s, A.MAIN_TITLE), env
    finally:
        silent.close()
        for listener in welcoming:
            listener.shutdown(socket.SHUT_RDWR)
            listener.close()
        shutil.rmtree(silent_dir, ignore_errors=True)
        shutil.rmtree(empty_bin, ignore_errors=True)


def test_threads_that_cannot_start_stop_the_start_with_the_reason():
    # Out of threads or address space: the start ends with the reason and status 101, not an
    # abort, wherever the first thread that cannot start is wanted.
    library = build_path("tests/e2e/peers/libno_plain_threads.so")
    cases = [
        # (threads std::thread may still start, the message)
        (0, "unable to start the task runtime: Resource temporarily unavailable"),
        (1, "unable to start the task runtime: Resource temporarily unavailable"),  # its second
        (4, "unable to start a service's thread: Resource temporarily unavailable"),
    ]
    for allowed, text in cases:
        with Session(screen=SCREEN) as s:
            env = {**A.ACCESSIBILITY_ON, "LD_PRELOAD": library, "QMR_PLAIN_THREADS": str(allowed),
                   "ASAN_OPTIONS": s.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
            status, out, err = s.run([A.PROGRAM], 60, env=env)
            assert status == 101, (allowed, status, err[-2000:])
            assert "error while running QMR: " + text in err.splitlines(), (allowed, err[-2000:])
            assert out == ""
            assert not os.path.exists(A.settings_file(s)), allowed


def test_without_random_bytes_the_pages_calls_fail_with_the_reason():
    # No entropy source yet, or a filter refusing the call: the program starts, and the bridge,
    # which has no secret key to tell its own messages by, answers every call with the reason.
    library = build_path("tests/e2e/peers/libno_random.so")
    with Session(screen=SCREEN) as s:
        env = {"LD_PRELOAD": library,
               "ASAN_OPTIONS": s.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
        app = A.open_settings_page(s, env=env)
        answer = A.settings_call(app, "desktop_get_state")
        assert answer == {"err": "Function not implemented (os error 38)"}, answer
        assert app.running(), app.stderr_text()[-2000:]


if __name__ == "__main__":
    run_tests([
        test_first_start,
        test_login_start_state_wins_over_the_file,
        test_settings_that_cannot_be_written_still_take_effect,
        test_a_fifo_at_a_path_the_program_reads_does_not_stall_the_start,
        test_the_tray_icon_file_is_written_only_when_missing_or_different,
        test_visibility_and_links_of_the_command_line,
        test_setup_fails_when_the_scheme_cannot_be_registered,
        test_a_desktop_tool_that_never_ends_does_not_hold_the_start,
        test_without_a_session_bus_the_start_stops_before_any_window,
        test_a_webkit_library_that_cannot_serve_stops_the_start,
        test_threads_that_cannot_start_stop_the_start_with_the_reason,
        test_without_random_bytes_the_pages_calls_fail_with_the_reason,
    ])
