"""Events: a page's emit of "deep-link://new-url" reaches the app's native listener with the
payload text on the emitting (main) thread; page listeners get events as JSON by target; native
emits reach pages; a page cannot remove listeners that are not its own."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))

from bridge_support import evaluate, invoke, start_fixture, wait_for_bridge  # noqa: E402
from harness import Session, run_tests, wait_until  # noqa: E402

# Records every event of a name in window.got (installed once per page and name).
LISTEN = """
(window.got = window.got || {},
 window.got[%(name)r] = [],
 desktopBridge.event.listen(%(name)r, e => window.got[%(name)r].push(e))
   .then(stop => { window.stops = window.stops || {}; window.stops[%(name)r] = stop; return 'listening'; }))
"""


def listen(app, page, name):
    assert evaluate(app, page, LISTEN % {"name": name}) == "listening"


def received(app, page, name):
    return evaluate(app, page, f"window.got[{name!r}]")


def two_pages(s):
    app = start_fixture(s, [("settings", "--local", "probe.html?a"),
                            ("main", "--local", "probe.html?b")])
    wait_for_bridge(app, "probe.html?a")
    wait_for_bridge(app, "probe.html?b")
    return app


def test_page_emit_reaches_the_native_deep_link_listener():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        assert invoke(app, "probe.html", "plugin:event|emit",
                      "{event: 'deep-link://new-url', payload: ['qmr://open?path=%2Fchat%3Froom%3D1']}"
                      ) == {"ok": None}
        app.wait_for_output(
            'event deep-link://new-url ["qmr://open?path=%2Fchat%3Froom%3D1"] on main', 10)
        # emit_to the app reaches native listeners; a payload left out is null.
        assert evaluate(app, "probe.html",
                        "desktopBridge.event.emitTo('App', 'deep-link://new-url')") is None
        app.wait_for_output("event deep-link://new-url null on main", 10)
        # Names outside the event-name alphabet are refused before anything is emitted.
        bad = invoke(app, "probe.html", "plugin:event|emit", "{event: 'bad name', payload: 1}")
        assert "invalid args `event` for command `emit`" in bad["err"], bad
        missing = invoke(app, "probe.html", "plugin:event|emit", "{payload: 1}")
        assert missing == {"err": "invalid args `event` for command `emit`: "
                                  "command emit missing required key event"}, missing


def test_page_listeners_by_target():
    with Session() as s:
        app = two_pages(s)
        listen(app, "probe.html?a", "note")
        listen(app, "probe.html?b", "note")
        evaluate(app, "probe.html?a", "desktopBridge.event.emit('note', {n: 1, s: '\\u2028</script>'})")
        for page in ("probe.html?a", "probe.html?b"):
            got = wait_until(lambda: received(app, page, "note"), 10, what=f"note in {page}")
            assert len(got) == 1 and got[0]["event"] == "note", got
            assert got[0]["payload"] == {"n": 1, "s": "\u2028</script>"}, got
            assert isinstance(got[0]["id"], int)

        # To one window by label: only that window's listeners.
        evaluate(app, "probe.html?a", "desktopBridge.event.emitTo('main', 'note', 2)")
        wait_until(lambda: len(received(app, "probe.html?b", "note")) == 2, 10, what="emit_to")
        assert received(app, "probe.html?b", "note")[1]["payload"] == 2
        # To the app only: no page gets it.
        evaluate(app, "probe.html?a", "desktopBridge.event.emitTo('App', 'note', 3)")
        evaluate(app, "probe.html?a", "desktopBridge.event.emitTo('Any', 'note', 4)")
        wait_until(lambda: len(received(app, "probe.html?a", "note")) == 2, 10, what="emit Any")
        assert [e["payload"] for e in received(app, "probe.html?a", "note")] == [{"n": 1, "s": "\u2028</script>"}, 4]

        # After unlistening, the page hears no more.
        evaluate(app, "probe.html?b", "window.stops['note']()")
        evaluate(app, "probe.html?a", "desktopBridge.event.emit('note', 5)")
        wait_until(lambda: len(received(app, "probe.html?a", "note")) == 3, 10, what="emit 5")
        assert [e["payload"] for e in received(app, "probe.html?b", "note")] == [
            {"n": 1, "s": "\u2028</script>"}, 2, 4]


def test_native_emit_reaches_pages_and_native_listeners():
    with Session() as s:
        app = two_pages(s)
        listen(app, "probe.html?a", "deep-link://new-url")
        listen(app, "probe.html?b", "deep-link://new-url")
        app.send('emit deep-link://new-url ["qmr://open"]')
        # Native listeners run on the emitting thread, here a worker.
        app.wait_for_output('event deep-link://new-url ["qmr://open"] on worker', 10)
        for page in ("probe.html?a", "probe.html?b"):
            got = wait_until(lambda: received(app, page, "deep-link://new-url"), 10, what=page)
            assert got[0]["payload"] == ["qmr://open"], got
        app.send("emit-to settings deep-link://new-url 7")
        app.wait_for_output("ok emit-to settings", 10)
        wait_until(lambda: len(received(app, "probe.html?a", "deep-link://new-url")) == 2, 10,
                   what="emit_to settings")
        assert len(received(app, "probe.html?b", "deep-link://new-url")) == 1
        app.send("emit bad\"name 1")
        app.wait_for_output('error emit bad"name 1: invalid event name', 10)


def test_page_cannot_remove_other_listeners():
    with Session() as s:
        app = two_pages(s)
        listen(app, "probe.html?b", "note")
        their_id = None
        evaluate(app, "probe.html?a", "desktopBridge.event.emit('note', 1)")
        got = wait_until(lambda: received(app, "probe.html?b", "note"), 10, what="note")
        their_id = got[0]["id"]
        # Page a guesses ids: the other page's listener and the app's own listeners (low ids).
        for eventId in [their_id] + list(range(1, 6)):
            assert invoke(app, "probe.html?a", "plugin:event|unlisten",
                          f"{{event: 'note', eventId: {eventId}}}") == {"ok": None}
        evaluate(app, "probe.html?a", "desktopBridge.event.emit('note', 2)")
        wait_until(lambda: len(received(app, "probe.html?b", "note")) == 2, 10, what="note 2")
        invoke(app, "probe.html?a", "plugin:event|emit",
               "{event: 'deep-link://new-url', payload: 'still'}")
        app.wait_for_output('event deep-link://new-url "still" on main', 10)

        # A reloaded page starts without listeners: the old document's are dropped.
        evaluate(app, "probe.html?b", "(window.old = true, setTimeout(() => location.reload(), 50), 1)")
        wait_until(lambda: evaluate(app, "probe.html?b",
                                    "window.old === undefined && document.readyState === 'complete'"),
                   15, what="the page to reload")
        listen(app, "probe.html?b", "other")
        evaluate(app, "probe.html?a", "desktopBridge.event.emit('note', 3)")
        evaluate(app, "probe.html?a", "desktopBridge.event.emit('other', 4)")
        wait_until(lambda: received(app, "probe.html?b", "other"), 10, what="other")
        # Handler numbers restart in the new document: a stale listener would land here too.
        got = received(app, "probe.html?b", "other")
        assert [(e["event"], e["payload"]) for e in got] == [("other", 4)], got


if __name__ == "__main__":
    run_tests([
        test_page_emit_reaches_the_native_deep_link_listener,
        test_page_listeners_by_target,
        test_native_emit_reaches_pages_and_native_listeners,
        test_page_cannot_remove_other_listeners,
    ])
