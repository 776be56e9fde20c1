"""The single-instance service and the tray, seen from the session bus: a program built on the
window shell (peers/services_peer) is launched twice and driven through a stand-in
StatusNotifierWatcher (peers/sni_watcher)."""

import json
import os
import subprocess
import tempfile

from harness import Session, build_path, run_tests, scaled

PEER = build_path("tests/e2e/peers/services_peer")
WATCHER = build_path("tests/e2e/peers/sni_watcher")
LATE_BUS = build_path("tests/e2e/peers/liblate_session_bus.so")
NAME = "com.quillmere.desktop.services-peer.SingleInstance"
PATH = "/com/quillmere/desktop/services_peer/SingleInstance"


def forwarded(app):
    """Every forwarded launch the running peer printed: (thread, argv, cwd)."""
    calls = []
    for line in app.stdout_text().splitlines():
        if line.startswith("forwarded "):
            thread, rest = line[len("forwarded "):].split(" ", 1)
            decoder = json.JSONDecoder()
            argv, end = decoder.raw_decode(rest)
            cwd = json.loads(rest[end:].strip())
            calls.append((thread, argv, cwd))
    return calls


def start_peer(s, *args):
    app = s.start([PEER, *args], inspector=False)
    app.wait_for_output("ready", 60)
    return app


def test_later_launch_hands_over_its_command_line_and_exits():
    with Session() as s:
        first = start_peer(s)
        args = ["qmr://open?path=%2Fchat%3Froom%3D1", "two words", "--autostart", ""]
        status, out, err = s.run([PEER, *args], 60)
        assert status == 0, err[-2000:]
        assert "ready" not in out, "a later launch never gets to setup"
        first.wait_for(lambda: forwarded(first), 30, what="the forwarded launch")
        thread, argv, cwd = forwarded(first)[0]
        assert thread == "other-thread"
        assert argv == [PEER, *args]
        assert cwd == s.home

        # A working directory that is not UTF-8 arrives empty.
        odd = os.path.join(s.root.encode(), b"dir-\xff")
        os.mkdir(odd)
        later = subprocess.run([PEER], cwd=odd, env=s.env, timeout=scaled(60), capture_output=True)
        assert later.returncode == 0, later.stderr[-2000:]
        first.wait_for(lambda: len(forwarded(first)) == 2, 30, what="the second forwarded launch")
        assert forwarded(first)[1] == ("other-thread", [PEER], "")
        assert first.running()


def send(s, *args):
    """ExecuteCallback with these dbus-send arguments (which, unlike gdbus, sends any types)."""
    argv = ["dbus-send", "--session", "--print-reply", "--dest=" + NAME, PATH,
            "org.SingleInstance.DBus.ExecuteCallback", *args]
    return subprocess.run(argv, env=s.env, timeout=scaled(30), capture_output=True,
                          text=True)


def test_malformed_calls_are_refused_and_the_instance_keeps_serving():
    with Session() as s:
        first = start_peer(s)
        for args in (["array:string:a"], ["string:a", "string:/"],
                     ["array:string:a", "string:/", "string:extra"], [],
                     ["array:string:a", "int32:7"]):
            result = send(s, *args)
            assert result.returncode != 0, args
            assert "InvalidArgs" in result.stderr, result.stderr
        assert forwarded(first) == []
        assert first.running()
        result = send(s, "array:string:/bin/x,qmr://open", "string:/tmp")
        assert result.returncode == 0, result.stderr
        first.wait_for(lambda: forwarded(first), 30, what="the valid call")
        assert forwarded(first) == [("other-thread", ["/bin/x", "qmr://open"], "/tmp")]


def test_without_a_session_bus_the_build_fails_with_the_bus_error():
    with Session() as s:
        nobody = "unix:path=" + os.path.join(s.root, "no-bus-here")
        status, out, err = s.run([PEER], 60, env={"DBUS_SESSION_BUS_ADDRESS": nobody})
        assert status == 101, (status, err[-2000:])
        assert "\nerror while running QMR: Could not connect: " in err, err[-2000:]
        assert "ready" not in out, "the build never gets to setup"


def test_tray_registers_and_its_menu_reaches_the_handler():
    with Session() as s:
        watcher = s.start([WATCHER], inspector=False)
        watcher.wait_for_output("watching", 30)
        peer = start_peer(s, "--tray")
        watcher.wait_for_output("registered ", 30)

        ask = watcher.ask

        assert ask("item Title", "item Title") == "item Title 'Peer tooltip'"
        icon = ask("item IconName", "item IconName")[len("item IconName "):].strip("'")
        assert icon.startswith(s.env["XDG_RUNTIME_DIR"]) and icon.endswith(".png"), icon
        with open(icon, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        assert ask("item Status", "item Status") == "item Status 'Active'"

        entries = ask("layout", "layout")[len("layout "):].split("|")
        labels = [(e.split("=")[0], e.endswith(":disabled")) for e in entries]
        assert labels == [("Open peer", False), ("Disabled entry", True), ("Quit peer", False)], entries
        ask("click Open peer", "clicked Open peer")
        peer.wait_for_output("menu main-thread open", 30)
        ask("click Quit peer", "clicked Quit peer", peer_may_exit=True)
        assert peer.wait_exit(30) == 0
        out = peer.stdout_text()
        assert "menu main-thread quit" in out
        assert "tray-event" not in out
        assert "menu main-thread off" not in out


def test_tray_registers_when_the_indicator_library_gets_its_bus_late():
    # The indicator library learns of the watcher before its own bus connection arrives (as on a
    # loaded machine); the tray must still register, and its menu must still work.
    with Session() as s:
        watcher = s.start([WATCHER], inspector=False)
        watcher.wait_for_output("watching", 30)
        late = {"LD_PRELOAD": LATE_BUS,
                "ASAN_OPTIONS": s.env["ASAN_OPTIONS"] + ":verify_asan_link_order=0"}
        peer = s.start([PEER, "--tray"], env=late, inspector=False)
        peer.wait_for_output("ready", 60)
        watcher.wait_for_output("registered ", 30)
        assert watcher.ask("item Id", "item Id") == "item Id 'peer-tray'"
        assert watcher.ask("item Status", "item Status") == "item Status 'Active'"
        watcher.ask("click Open peer", "clicked Open peer")
        peer.wait_for_output("menu main-thread open", 30)
        assert peer.running()


if __name__ == "__main__":
    run_tests([
        test_later_launch_hands_over_its_command_line_and_exits,
        test_malformed_calls_are_refused_and_the_instance_keeps_serving,
        test_without_a_session_bus_the_build_fails_with_the_bus_error,
        test_tray_registers_and_its_menu_reaches_the_handler,
        test_tray_registers_when_the_indicator_library_gets_its_bus_late,
    ])
