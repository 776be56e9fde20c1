"""Hostile messages on the script message channel of the real qmr-desktop: the site's page in the
main window, and a frame of another origin inside it, post messages nested far deeper than any
real call, with and without the view's bridge key. Each is refused with the bridge's own text,
the program lives on, and the next call is answered."""

import functools
import json

from harness import PageServer, Session, run_tests, wait_until
import app_support as A

REFUSED = '{"err":"Invalid bridge message"}'

# A message nested `depth` levels deep, posted straight to the channel as any script can.
DEEP_MESSAGE = ("'{\"key\":\"k\",\"cmd\":\"x\",\"payload\":' + '['.repeat(%(depth)d) + "
                "']'.repeat(%(depth)d) + '}'")

# The frame: posts whatever its parent sends it to the channel and hands back the answer.
FRAME_PAGE = b"""<!doctype html><title>frame</title><script>
window.addEventListener("message", async (event) => {
  let answer;
  try { answer = await window.webkit.messageHandlers.qmrBridge.postMessage(event.data); }
  catch (error) { answer = "threw " + error; }
  parent.postMessage(answer, "*");
});
parent.postMessage("frame ready " + location.origin + " " + typeof window.desktopBridge, "*");
</script>"""


def site_page(s):
    """Starts the program and waits for the main window's page to settle with its bridge. The
    site cannot load without a network: the page is the engine's error page for SITE_ORIGIN,
    whose calls are judged as the site's."""
    app = A.start_app(s)
    A.wait_setup_done(s, app)
    url = A.main_page(app)["url"]
    evaluate = functools.partial(app.evaluate, url)
    wait_until(lambda: evaluate("typeof desktopBridge === 'object' && "
                                "document.readyState === 'complete' && "
                                "document.body.innerText.length > 0"),
               60, what="the bridge in the settled main page")
    return app, evaluate


def assert_still_answering(app, evaluate):
    assert evaluate("desktopBridge.invoke('plugin:app|version')") == "1.0.1"
    assert app.running()


def test_deep_messages_from_the_site_page_are_refused():
    with Session() as s:
        app, evaluate = site_page(s)
        # Without the key: refused while it is read, before the key is looked at.
        answer = evaluate("window.webkit.messageHandlers.qmrBridge.postMessage(%s)"
                          % (DEEP_MESSAGE % {"depth": 150000}), timeout=60)
        assert answer == REFUSED, answer
        assert_still_answering(app, evaluate)

        # With the view's key: the bridge script itself writes out an emit whose payload would
        # be written out again as an event.
        answer = evaluate("""(async () => {
              let value = 0;
              for (let i = 0; i < 30000; i++) value = [value];
              return desktopBridge.invoke('plugin:event|emit', {event: 'deep', payload: value})
                .then(() => 'accepted', error => error);
            })()""", timeout=60)
        assert answer == "Invalid bridge message", answer
        assert_still_answering(app, evaluate)

        # The deepest payload an emit can carry still reaches the page's listener whole.
        depth = 250
        got = evaluate("""(async () => {
              let value = 0;
              for (let i = 0; i < %d; i++) value = [value];
              let deliver;
              const got = new Promise(resolve => { deliver = resolve; });
              await desktopBridge.event.listen('deep', deliver);
              await desktopBridge.invoke('plugin:event|emit', {event: 'deep', payload: value});
              let levels = 0;
              for (let v = (await got).payload; Array.isArray(v); v = v[0]) levels++;
              return levels;
            })()""" % depth, timeout=60)
        assert got == depth, got
        assert_still_answering(app, evaluate)


def test_deep_message_from_a_frame_of_another_origin_is_refused():
    # A loopback host on a port of its own: another origin, which the main window admits.
    with PageServer(FRAME_PAGE) as frames, Session() as s:
        app, evaluate = site_page(s)
        answers = evaluate("""new Promise(resolve => {
              const answers = [];
              const frame = document.createElement('iframe');
              window.addEventListener('message', event => {
                if (event.source !== frame.contentWindow) return;
                answers.push(event.data);
                if (answers.length === 1) frame.contentWindow.postMessage(%s, '*');
                else resolve(answers);
              });
              frame.src = %s;
              document.body.appendChild(frame);
            })""" % (DEEP_MESSAGE % {"depth": 150000}, json.dumps(frames.url("/frame.html"))),
            timeout=60)
        assert answers == ["frame ready %s undefined" % frames.url(""), REFUSED], answers
        assert_still_answering(app, evaluate)


if __name__ == "__main__":
    run_tests([
        test_deep_messages_from_the_site_page_are_refused,
        test_deep_message_from_a_frame_of_another_origin_is_refused,
    ])
