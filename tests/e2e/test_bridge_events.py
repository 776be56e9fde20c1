"""Events: a page's emit of "deep-link://new-url" reaches the app's native listener with the
payload text on the emitting (main) thread; page listeners get events as JSON by target; native
emits reach pages; a page cannot remove listeners that are not its own; deliveries keep no
memory, and a page's listeners are bounded and served by one delivery per event."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))

from bridge_support import evaluate, invoke, resident_mib, start_fixture, wait_for_bridge  # noqa: E402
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


def start_for_memory(s):
    """The fixture with one local page, for cases that measure its memory. The sanitizer's
    quarantine keeps freed memory resident up to its size (256 MiB by default); kept small, what
    stays resident is what the program itself keeps."""
    app = start_fixture(s, [("settings", "--local", "probe.html")], "quarantine_size_mb=8")
    wait_for_bridge(app, "probe.html")
    return app


# Counts the calls of listeners of "big" and the payload sizes they saw.
COUNT_BIG = """
(window.calls = 0, window.sizes = [], window.ids = new Set(),
 desktopBridge.event.listen('big', e => { window.calls++; window.ids.add(e.id);
                                          if (!window.sizes.includes(e.payload.length))
                                            window.sizes.push(e.payload.length); })
   .then(() => 'listening'))
"""


def emit_big(app, count, size, calls):
    """Has the app emit `count` events "big" with a payload of `size` bytes; waits until the
    page's listeners have been called `calls` times in all."""
    app.ask(f"emit-many {count} big {size}", f"ok emit-many {count}")
    app.wait_for(lambda: evaluate(app, "probe.html", "window.calls") >= calls, 30,
                 what=f"{calls} calls of the page's listeners")
    assert evaluate(app, "probe.html", "window.calls") == calls


# Enough deliveries of 1 MiB that keeping each would stand out of what the program's working
# set varies by: kept, 60 of them grow it by 60 MiB; delivered and let go, by a few.
DELIVERIES = 60


def test_deliveries_keep_no_memory():
    with Session() as s:
        app = start_for_memory(s)
        assert evaluate(app, "probe.html", COUNT_BIG) == "listening"
        emit_big(app, 5, 1 << 20, 5)  # the engine's and the allocator's working set
        before = resident_mib(app.pid)
        emit_big(app, DELIVERIES, 1 << 20, 5 + DELIVERIES)
        after = resident_mib(app.pid)
        assert evaluate(app, "probe.html", "window.sizes") == [1 << 20]
        # Each delivery holds 1 MiB while it is made: kept, they would be DELIVERIES MiB.
        assert after - before < DELIVERIES / 2, \
            f"resident memory grew from {before:.0f} to {after:.0f} MiB"


def test_many_listeners_are_bounded_and_served_once():
    with Session() as s:
        app = start_for_memory(s)
        # 500 listeners: the first throws, which keeps none of the others from being called.
        answer = evaluate(app, "probe.html", """
            (window.calls = 0, window.sizes = [], window.ids = new Set(),
             Promise.allSettled(Array.from({length: 500}, (_, i) =>
               desktopBridge.event.listen('big', e => {
                 if (i === 0) throw new Error('the first listener fails');
                 window.calls++; window.ids.add(e.id);
                 if (!window.sizes.includes(e.payload.length)) window.sizes.push(e.payload.length);
               })))
             .then(all => ({listening: all.filter(r => r.status === 'fulfilled').length,
                            refused: [...new Set(all.filter(r => r.status === 'rejected')
                                                   .map(r => r.reason))]})))""")
        assert answer == {"listening": 256, "refused": [
            "too many event listeners: a page may have at most 256"]}, answer

        before = resident_mib(app.pid)
        emit_big(app, 1, 4 << 20, 255)
        after = resident_mib(app.pid)
        assert evaluate(app, "probe.html", "[window.sizes, window.ids.size]") == [[4 << 20], 255]
        # Written out and sent for each listener, the 4 MiB would take about 1 GiB.
        assert after - before < 60, f"resident memory grew from {before:.0f} to {after:.0f} MiB"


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
        test_deliveries_keep_no_memory,
        test_many_listeners_are_bounded_and_served_once,
    ])
