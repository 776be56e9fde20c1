"""A site page that posts to the bridge without waiting for the answers: calls, emits of an event
nobody listens to, and raw strings without the bridge's key, each just under the message bound,
eight per timer tick for 20 seconds. The UI process stays within 300 MiB of where it started,
lives on, and answers the tray menu at once when the flood ends; a call the bridge refused for
its budget goes through once the earlier ones have been answered."""

import json
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))

from bridge_support import DevServer, evaluate, resident_mib  # noqa: E402
from harness import Session, run_tests  # noqa: E402
from harnesslib.base import StopWaiting  # noqa: E402
import app_support as A  # noqa: E402

SITE_PAGE = "http://127.0.0.1:4173/remote.html"
FLOOD_SECONDS = 20
GROWTH_LIMIT_MIB = 300
# Past this the UI process is ended, so a flood that is not bounded cannot take the machine.
GUARD_MIB = 3072
BUSY = "Too many bridge calls awaiting an answer"

# What each flood posts, a function of the big string; the answer the page gets for one such
# message once it is handled; and the time between ticks in ms.
FLOODS = {
    # A command the site is not granted: refused by the gate after the message is read whole.
    "calls": ("s => desktopBridge.invoke('desktop_get_state', s)",
              {"err": "Command desktop_get_state not allowed by ACL"}, 0),
    "emits": ("s => desktopBridge.event.emit('nobody-listens', s)", {"ok": None}, 0),
    # Refused from their first characters, these cost the app next to nothing; but the engine
    # itself takes each 4 MiB string in before it reaches the app, and under the sanitizer on a
    # busy machine that alone takes about 0.2 s. Past that rate they would pile up in the
    # engine's own queue whatever the app does, so they come at 4 a second (16 MiB).
    "raw": ("s => window.webkit.messageHandlers.qmrBridge.postMessage(s)",
            {"ok": '{"err":"Invalid bridge message"}'}, 2000),
}

# Eight messages a tick, none awaited, until the page's own clock says the time is up. The string
# leaves room for the bridge's envelope within the 4 MiB bound, so every message is read whole.
FLOOD = """
(() => {
  const big = 'x'.repeat((4 << 20) - 4096);
  const send = %(send)s;
  const f = window.flood = {sent: 0, answered: 0, busy: 0, other: [], done: false};
  const expected = JSON.stringify(%(answer)s);
  const settle = got => {
    if (got.err !== undefined && got.err.startsWith(%(busy)r)) f.busy++;
    else if (JSON.stringify(got) === expected) f.answered++;
    else if (f.other.push(got) > 5) f.other.length = 5;
  };
  const started = performance.now();
  const timer = setInterval(() => {
    if (performance.now() - started > %(ms)d) {
      clearInterval(timer);
      f.done = true;
      return;
    }
    for (let i = 0; i < 8; i++) {
      f.sent++;
      send(big).then(v => settle({ok: v === undefined ? null : v}),
                     e => settle({err: String(e)}));
    }
  }, %(tick)d);
  return 'flooding';
})()
"""

# One message as the flood sends it, awaited: {"ok": value} or {"err": error}.
ONE = """
(%(send)s)('x'.repeat((4 << 20) - 4096))
  .then(v => ({ok: v === undefined ? null : v}), e => ({err: String(e)}))
"""


class MemoryGuard:
    """Samples the process's resident memory while the `with` lasts and ends the process when
    it passes GUARD_MIB; .peak is the most it saw."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0.0
        self.killed = False
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self._stop.is_set():
            try:
                rss = resident_mib(self.pid)
            except (OSError, AssertionError):
                return  # the process has ended
            self.peak = max(self.peak, rss)
            if rss > GUARD_MIB:
                self.killed = True
                os.kill(self.pid, signal.SIGKILL)
                return
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False


class OverBound(StopWaiting):
    pass


def within_bound(guard, before):
    """True while the process has grown by no more than the bound; past it, the wait ends."""
    if guard.peak - before > GROWTH_LIMIT_MIB or guard.killed:
        raise OverBound(f"the UI process grew from {before:.0f} to {guard.peak:.0f} MiB "
                        f"during the flood" + (", and was ended" if guard.killed else ""))
    return True


def settled(flood):
    """The flood's counts once every message it sent has had its answer, else None."""
    done = flood["answered"] + flood["busy"] + len(flood["other"])
    return flood if flood["other"] or done == flood["sent"] else None


def flood_case(kind):
    send, answer, tick = FLOODS[kind]
    with DevServer(), Session(wm=True) as s:
        watcher = A.start_tray_host(s)
        # The sanitizer's quarantine keeps freed memory resident up to its size (256 MiB by
        # default); kept small, what stays resident is what the program itself holds.
        app = A.start_app(s, env={"ASAN_OPTIONS": s.env.get("ASAN_OPTIONS", "") +
                                  ":quarantine_size_mb=8"})
        A.wait_setup_done(s, app)
        watcher.wait_for_output("registered ", 60)
        A.open_in_main(app, SITE_PAGE, "remote")
        # One message of each size first: the engine's and the allocator's working set.
        assert evaluate(app, SITE_PAGE, ONE % {"send": send}) == answer
        before = resident_mib(app.pid)

        with MemoryGuard(app.pid) as guard:
            assert evaluate(app, SITE_PAGE, FLOOD % {
                "send": send, "ms": FLOOD_SECONDS * 1000, "busy": BUSY,
                "answer": json.dumps(answer), "tick": tick}) == "flooding"
            # The page's answers come back behind the messages it posted before: done, as
            # read here, means the UI process has taken in the whole flood.
            app.wait_for(lambda: within_bound(guard, before) and
                         evaluate(app, SITE_PAGE, "window.flood.done"),
                         FLOOD_SECONDS + 120, what="the flood to end")
            before_layout = len(watcher.stdout_text().splitlines())
            watcher.send("layout")
            menu = watcher.wait_for(
                lambda: [line for line in watcher.stdout_text().splitlines()[before_layout:]
                         if line.startswith(("layout ", "error"))], 1,
                what="the tray menu's answer")
            assert menu[0].startswith("layout Open QMR="), menu
            flood = app.wait_for(lambda: settled(evaluate(app, SITE_PAGE, "window.flood")), 60,
                                 what="every message of the flood to be answered")
        assert not guard.killed, f"the UI process passed {GUARD_MIB} MiB and was ended"
        assert app.running(), app.stderr_text()[-3000:]
        grown = guard.peak - before
        print(f"{kind}: {flood['sent']} sent, {flood['busy']} refused for the budget, "
              f"resident {before:.0f} MiB before, at most {guard.peak:.0f} MiB during")
        assert grown <= GROWTH_LIMIT_MIB, \
            f"the UI process grew from {before:.0f} to {guard.peak:.0f} MiB"
        assert flood["other"] == [], flood
        if kind != "raw":
            # The page sent faster than the app answers, so the bridge held calls back; with
            # the earlier ones answered, the same call goes through again.
            assert flood["busy"] > 0, flood
            assert evaluate(app, SITE_PAGE, ONE % {"send": send}) == answer


def test_flood_of_calls():
    flood_case("calls")


def test_flood_of_emits_nobody_listens_to():
    flood_case("emits")


def test_flood_of_raw_strings_without_the_key():
    flood_case("raw")


if __name__ == "__main__":
    run_tests([
        test_flood_of_calls,
        test_flood_of_emits_nobody_listens_to,
        test_flood_of_raw_strings_without_the_key,
    ])
