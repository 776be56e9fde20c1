"""The command gate as pages meet it: local pages pass with bare and core commands; a page of a
development origin in "main" is refused the app's own commands with the exact text and granted
core ones, whatever it writes into its message; the same page under another label is refused;
frames of other origins get nowhere, even with whatever a hostile page could learn in the same
window; a message over the bound is refused before it is read; the calls a page has awaiting an answer
are bounded; replies are answered once, from any thread, and dropped for a page that is gone."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))

from bridge_support import DevServer, evaluate, invoke, start_fixture, wait_for_bridge  # noqa: E402
from harness import Session, pause, run_tests, wait_until  # noqa: E402

REMOTE = "http://127.0.0.1:4173/remote.html"
# Another port on the loopback host: a page the main window may show, which no grant covers.
HOSTILE_PORT = 4175
HOSTILE = f"http://127.0.0.1:{HOSTILE_PORT}"
REFUSED = '{"err":"Invalid bridge message"}'


def test_local_page_passes_bare_and_core_commands():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        # The bridge exists before the page's own scripts run.
        assert evaluate(app, "probe.html", "window.bridgeAtStart") == "object"
        assert invoke(app, "probe.html", "desktop_get_state") == {
            "ok": {"fixture": True, "window": "settings"}}
        assert invoke(app, "probe.html", "plugin:app|version") == {"ok": "1.0.1"}
        assert invoke(app, "probe.html", "plugin:app|name") == {"ok": "QMR"}
        # Passed the gate but no handler knows it.
        assert invoke(app, "probe.html", "desktop_unknown") == {
            "err": "Command desktop_unknown not found"}
        assert invoke(app, "probe.html", "plugin:app|bundle_type") == {
            "err": "Command bundle_type not found"}
        assert invoke(app, "probe.html", "Desktop_get_state") == {
            "err": "Command Desktop_get_state not found"}
        # Commands that no grant names are refused even to local pages.
        for command in ["plugin:notification|notify", "plugin:autostart|enable",
                        "plugin:deep-link|get_current", "plugin:window|set_title"]:
            assert invoke(app, "probe.html", command) == {
                "err": f"Command {command} not allowed by ACL"}, command
        # The services' helpers exist and go through the same gate.
        assert evaluate(app, "probe.html",
                        "desktopBridge.notification.sendNotification('hi')"
                        ".then(() => 'resolved', e => e)") == (
            "Command plugin:notification|notify not allowed by ACL")
        assert evaluate(app, "probe.html",
                        "[typeof desktopBridge.autostart.enable,"
                        " typeof desktopBridge.deepLink.onOpenUrl]") == ["function", "function"]


def test_payloads_and_replies():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        value = {"text": "</script><script>alert(1)</script>\u2028'\"", "n": [1, 2.5, None],
                 "nested": {"t": True}}
        import json
        assert invoke(app, "probe.html", "echo", json.dumps(value)) == {"ok": {"json": value}}
        assert invoke(app, "probe.html", "echo") == {"ok": {"json": {}}}
        # Raw bytes travel as bytes, from a typed array, a view into a buffer or a buffer.
        assert invoke(app, "probe.html", "echo", "new Uint8Array([0, 1, 127, 128, 255])") == {
            "ok": {"bytes": [0, 1, 127, 128, 255]}}
        assert invoke(app, "probe.html", "echo",
                      "new Uint8Array([9, 8, 7, 6]).subarray(1, 3)") == {"ok": {"bytes": [8, 7]}}
        assert invoke(app, "probe.html", "echo", "new ArrayBuffer(3)") == {
            "ok": {"bytes": [0, 0, 0]}}
        big = invoke(app, "probe.html", "echo",
                     "new Uint8Array(100000).map((_, i) => i % 251)")
        assert big["ok"]["bytes"] == [i % 251 for i in range(100000)]
        # Answered once: the first answer wins.
        assert invoke(app, "probe.html", "answer_twice") == {"ok": "first"}
        # A call claimed but never answered still settles.
        assert invoke(app, "probe.html", "drop_unanswered") == {
            "err": "Command drop_unanswered gave no answer"}
        # Answered from a worker thread.
        assert invoke(app, "probe.html", "reply_from_worker") == {"ok": "from worker"}


def test_malformed_messages_are_rejected():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        results = evaluate(app, "probe.html", """
            (async () => {
              const channel = window.webkit.messageHandlers.qmrBridge;
              const out = [];
              for (const message of [42, null, {cmd: "desktop_get_state"}, "not json", "[]",
                                     JSON.stringify({cmd: "desktop_get_state", payload: {}}),
                                     JSON.stringify({key: "x", cmd: "desktop_get_state",
                                                     payload: {}})]) {
                try { out.push(await channel.postMessage(message)); }
                catch (e) { out.push("threw " + e); }
              }
              return out;
            })()""")
        assert results == ['{"err":"Invalid bridge message"}'] * 7, results
        # The bridge still works afterwards.
        assert invoke(app, "probe.html", "plugin:app|version") == {"ok": "1.0.1"}


def test_remote_pages_by_window_label():
    with DevServer(), Session() as s:
        app = start_fixture(s, [("main", "--url", REMOTE + "?w=main"),
                                ("other", "--url", REMOTE + "?w=other"),
                                ("Main", "--url", REMOTE + "?w=Main")])
        for page in ("w=main", "w=other", "w=Main"):
            wait_for_bridge(app, page)
        assert evaluate(app, "w=main", "window.bridgeAtStart") == "object"

        refused = {"err": "Command desktop_get_state not allowed by ACL"}
        assert invoke(app, "w=main", "desktop_get_state") == refused
        # Whatever the page claims about itself, its origin is its web view's.
        assert invoke(app, "w=main", "desktop_get_state",
                      "{origin: 'qmr-app://local/settings.html', window: 'settings',"
                      " url: 'qmr-app://local/'}") == refused
        forged = evaluate(app, "w=main", """
            window.webkit.messageHandlers.qmrBridge.postMessage(JSON.stringify(
              {key: "", cmd: "desktop_get_state", payload: {},
               origin: "qmr-app://local", window: "settings"}))""")
        assert forged == '{"err":"Invalid bridge message"}', forged

        # Granted core commands pass in "main" only.
        emit = "{event: 'ping', payload: {from: 'main'}}"
        assert invoke(app, "w=main", "plugin:event|emit", emit) == {"ok": None}
        app.wait_for_output('event ping {"from":"main"} on main', 10)
        for page in ("w=other", "w=Main"):
            assert invoke(app, page, "plugin:event|emit", emit) == {
                "err": "Command plugin:event|emit not allowed by ACL"}, page
            assert invoke(app, page, "desktop_get_state") == refused, page

        # Last, since it changes the address by which the page is found: a page that rewrites
        # its own address to a local-looking path is still the remote page.
        history = evaluate(app, "w=main", """
            (history.replaceState(null, "", "/settings.html"),
             desktopBridge.invoke("desktop_get_state").then(v => ({ok: v}), e => ({err: e})))""")
        assert history == refused, history


def test_frames_of_other_origins_get_nothing():
    with DevServer(), Session() as s:
        app = start_fixture(s, [("main", "--url", REMOTE + "?w=main")])
        wait_for_bridge(app, "w=main")
        # localhost:4173 is another origin than 127.0.0.1:4173, though also a granted one.
        results = evaluate(app, "w=main", """
            new Promise(resolve => {
              const frame = document.createElement("iframe");
              frame.src = "http://localhost:4173/frame.html";
              document.body.appendChild(frame);
              const wait = () => window.frameResults.length >= 2 ? resolve(window.frameResults)
                                                                   : setTimeout(wait, 50);
              wait();
            })""")
        assert {"bridge": "undefined"} in results, results
        assert {"raw": '{"err":"Invalid bridge message"}'} in results, results
        pause(0.5)
        assert "event ping" not in app.stdout_text()


def frame_results(app, page, frame_url, count):
    """Puts a frame of frame_url into the page; the first `count` reports it sends back."""
    return evaluate(app, page, """
        new Promise(resolve => {
          window.frameResults = [];
          const frame = document.createElement("iframe");
          frame.src = %s;
          document.body.appendChild(frame);
          const wait = () => window.frameResults.length >= %d ? resolve(window.frameResults)
                                                               : setTimeout(wait, 50);
          wait();
        })""" % (json.dumps(frame_url), count))


def test_hostile_page_never_learns_the_key():
    with DevServer(), DevServer(HOSTILE_PORT), Session() as s:
        app = start_fixture(s, [("main", "--url", HOSTILE + "/hostile.html")])
        wait_for_bridge(app, "hostile.html")
        answers = wait_until(lambda: evaluate(app, "hostile.html", "window.hostileAnswers"), 30,
                             what="the hostile page's calls")
        # The bridge still worked under the replaced built-ins, and the gate refused each call.
        assert len(answers) == 10, answers
        assert all(a.get("err", "").endswith(" not allowed by ACL") for a in answers), answers
        stolen = evaluate(app, "hostile.html", "window.stolen")

        # Back on the site in the same window, a frame of the hostile origin posts with every
        # key the page found.
        evaluate(app, "hostile.html", f"(setTimeout(() => {{ location.href = {REMOTE!r}; }}, 0), 1)")
        wait_for_bridge(app, "remote.html")
        frame = HOSTILE + "/frame.html#" + json.dumps(["guess"] + stolen)
        results = frame_results(app, "remote.html", frame, 2 + len(stolen))
        assert results == [{"bridge": "undefined"}] + [{"raw": REFUSED}] * (1 + len(stolen)), \
            results
        assert stolen == [], stolen
        pause(0.5)
        assert "event ping" not in app.stdout_text()
        # The site's own calls still pass.
        assert invoke(app, "remote.html", "plugin:event|emit", "{event: 'ping', payload: 'site'}") \
            == {"ok": None}
        app.wait_for_output('event ping "site" on main', 10)


def test_remote_page_cannot_reach_local_pages():
    with DevServer(), Session() as s:
        app = start_fixture(s, [("main", "--url", REMOTE + "?w=main")])
        wait_for_bridge(app, "w=main")
        framed = evaluate(app, "w=main", """
            new Promise(resolve => {
              const frame = document.createElement("iframe");
              frame.src = "qmr-app://local/probe.html";
              frame.onload = () => resolve("loaded");
              document.body.appendChild(frame);
              setTimeout(() => resolve("not loaded"), 2000);
            })""")
        assert framed == "not loaded", framed
        # A call made while the page tries to navigate to a local page is still the remote
        # page's call.
        during = evaluate(app, "w=main", """
            (setTimeout(() => { location.href = "qmr-app://local/probe.html"; }, 0),
             new Promise(r => setTimeout(r, 1)).then(() => desktopBridge.invoke("desktop_get_state"))
               .then(v => ({ok: v}), e => ({err: e})))""")
        assert during == {"err": "Command desktop_get_state not allowed by ACL"}, during
        pause(1)
        assert [p["url"] for p in app.pages()] == [REMOTE + "?w=main"], app.pages()


def test_oversized_message_is_refused_before_it_is_converted():
    # Converting a page's string to UTF-8 sets aside three bytes for each of its characters at
    # once, while the engine's own copies of a message take about one each. The sanitizer is
    # told to allow no single allocation of more than twice the string's size, so converting a
    # 32 MiB string whole would end the process.
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")],
                            "max_allocation_size_mb=64")
        wait_for_bridge(app, "probe.html")
        post = "window.webkit.messageHandlers.qmrBridge.postMessage(%s)"
        assert evaluate(app, "probe.html", post % "'x'.repeat(32 << 20)") == REFUSED
        assert app.running()
        # Just over the bound, refused; a call just under it passes whole.
        assert evaluate(app, "probe.html", post % "'x'.repeat((4 << 20) + 1)") == REFUSED
        echoed = evaluate(app, "probe.html", """
            desktopBridge.invoke('echo', 'y'.repeat((4 << 20) - 128)).then(v => v.json.length)""")
        assert echoed == (4 << 20) - 128, echoed


BUSY = ("Too many bridge calls awaiting an answer: at most 1024 calls and 32 MiB of messages "
        "at once")


def held(app, count):
    """Waits until the fixture holds `count` calls unanswered."""
    wait_until(lambda: app.ask("held", "held ") == f"held {count}", 60,
               what=f"{count} held calls")


def test_calls_awaiting_an_answer_are_bounded():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        settle = ".then(v => ({ok: v}), e => ({err: e}))"
        # By count: 1024 calls unanswered, and the next is refused at once, never posted.
        assert evaluate(app, "probe.html", """
            (window.held = Array.from({length: 1024}, () => desktopBridge.invoke('hold')),
             desktopBridge.invoke('hold')%s)""" % settle, attempts=1) == {"err": BUSY}
        held(app, 1024)
        assert app.ask("release", "released ") == "released 1024"
        assert evaluate(app, "probe.html", "Promise.all(window.held)") == ["released"] * 1024
        assert invoke(app, "probe.html", "desktop_get_state")["ok"]["fixture"] is True

        # By size: eight calls just under the 4 MiB message bound fill the 32 MiB; a call that
        # would pass it is refused, a smaller one that fits still goes.
        big = "'x'.repeat((4 << 20) - 256)"
        # Posted after the answer to this evaluation, which would otherwise wait behind them.
        assert evaluate(app, "probe.html", """
            (setTimeout(() => {
               window.held = Array.from({length: 8}, () => desktopBridge.invoke('hold', %s));
               window.over = desktopBridge.invoke('hold', 'x'.repeat(4096))%s;
               window.small = desktopBridge.invoke('echo', 'small')%s;
             }, 0), 'posting')""" % (big, settle, settle), attempts=1) == "posting"
        held(app, 8)
        assert evaluate(app, "probe.html", "window.over") == {"err": BUSY}
        assert evaluate(app, "probe.html", "window.small") == {"ok": {"json": "small"}}
        assert app.ask("release", "released ") == "released 8"
        assert evaluate(app, "probe.html", "Promise.all(window.held)") == ["released"] * 8
        assert invoke(app, "probe.html", "echo", "'x'.repeat(4096)") == {
            "ok": {"json": "x" * 4096}}
        # A message longer than the whole budget goes alone, and the app refuses it for its size.
        assert invoke(app, "probe.html", "echo", "'x'.repeat(40 << 20)") == {
            "err": "Invalid bridge message"}


def test_reply_for_a_closed_window_is_dropped():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html"),
                                ("keep", "--local", "probe.html?keep")])
        wait_for_bridge(app, "probe.html?keep")
        evaluate(app, "probe.html?keep", "(window.late = desktopBridge.invoke('reply_late'), 1)")
        app.send("close keep")
        app.wait_for_output("ok close keep", 10)
        app.wait_for_output("late reply sent", 10)
        # The process lives on and the other page still calls through.
        wait_until(lambda: app.page("probe.html?keep") is None, 10, what="the window to go")
        assert app.running()
        assert invoke(app, "probe.html", "plugin:app|version") == {"ok": "1.0.1"}


if __name__ == "__main__":
    run_tests([
        test_local_page_passes_bare_and_core_commands,
        test_payloads_and_replies,
        test_malformed_messages_are_rejected,
        test_remote_pages_by_window_label,
        test_frames_of_other_origins_get_nothing,
        test_hostile_page_never_learns_the_key,
        test_remote_page_cannot_reach_local_pages,
        test_oversized_message_is_refused_before_it_is_converted,
        test_calls_awaiting_an_answer_are_bounded,
        test_reply_for_a_closed_window_is_dropped,
    ])
