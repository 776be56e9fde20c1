"""A page's interval timer seen from outside: how often it fires while its window is hidden.

Standard library only, on top of harness.py's AppProcess.evaluate. The timer and its record
live in the page; the rate is worked out in the page from the times it fired, so the inspector's
own round trips do not enter the measure.
"""

from harness import pause

INTERVAL_MS = 100

_START = (
    "(window.__qmrTicks = [], setInterval(() => window.__qmrTicks.push(performance.now()), %d),"
    " true)" % INTERVAL_MS
)

# Fires per second over the last `span` milliseconds, from the first to the last firing seen.
_RATE = (
    "(() => { const now = performance.now();"
    " const t = window.__qmrTicks.filter(x => x > now - %d);"
    " return {rate: t.length < 2 ? 0 : (t.length - 1) * 1000 / (t[t.length - 1] - t[0]),"
    " hidden: document.hidden}; })()"
)


def start(app, page):
    """Starts a 100 ms interval timer in the web view whose URL contains `page`."""
    assert app.evaluate(page, _START) is True


def rate(app, page, span=4.0):
    """{"rate": firings per second over the last `span` seconds, "hidden": document.hidden}."""
    return app.evaluate(page, _RATE % int(span * 1000))


def rate_after(app, page, settle=1.0, span=4.0):
    """Waits for the page to settle into its state and fire for `span` seconds, then measures."""
    pause(settle + span)
    return rate(app, page, span)
