"""The main window and the service's own site (served here, see site_support.py): a site that
accepts connections and never answers holds no link for ever; a site that is down when the
program starts at login shows a failure page that can be read, and the window loads the site on
its own once it answers."""

import re
import time

from harness import Session, run_tests
from site_support import Site
import app_support as A

WINDOW_BACKGROUND = (7, 10, 15)  # the main window's #070A0F, beneath a see-through page

# Each piece of text on the page: its colour and the first background behind it that is not
# see-through (null: none, the window's own shows).
TEXT_COLOURS = """(() => {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (!node.textContent.trim()) continue;
    let background = null;
    for (let e = node.parentElement; e && !background; e = e.parentElement) {
      const c = getComputedStyle(e).backgroundColor;
      if (!/^rgba\\(.*, 0\\)$/.test(c) && c !== "transparent") background = c;
    }
    out.push([node.textContent.trim(), getComputedStyle(node.parentElement).color, background]);
  }
  return out;
})()"""


def _rgba(text):
    values = [float(v) for v in re.findall(r"[\d.]+", text)]
    return values[:3], values[3] if len(values) > 3 else 1.0


def _luminance(rgb):
    def channel(v):
        s = v / 255
        return s / 12.92 if s <= 0.04045 else ((s + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(text_colour, background):
    """WCAG's contrast ratio of a CSS colour over a background (r, g, b), see-through text blended."""
    rgb, alpha = _rgba(text_colour)
    shown = [alpha * c + (1 - alpha) * b for c, b in zip(rgb, background)]
    lighter, darker = sorted((_luminance(shown), _luminance(background)), reverse=True)
    return (lighter + 0.05) / (darker + 0.05)


def main_text(app):
    page = A.main_page(app)
    return page and app.evaluate(page["url"], "document.body ? document.body.innerText : ''")


def wait_failure_shown(site, app):
    """Waits until the main window shows the failure of its first load (it names the host)."""
    return app.wait_for(lambda: site.host in (main_text(app) or ""), 60,
                        what="the main window's failure page")


def test_a_link_is_not_held_behind_a_first_load_that_never_answers():
    # A link asked while the first load is under way waits for that load to commit, but not for
    # ever: a site that never answers would keep every later link from the window.
    with Site() as site, Session(wm=True) as s:
        site.hang()
        app = site.start_app(s)
        A.wait_setup_done(s, app)
        app.wait_for(lambda: site.requested("/"), 60, what="the first load's request")
        status, _, err = A.later_launch(s, ["qmr://open?path=%2Fchat%3Froom%3D1"])
        assert status == 0, err[-2000:]
        app.wait_for(lambda: site.requested("/chat?room=1"), 30,
                     what="the link's request at the site")
        assert app.running()


def test_the_failure_page_can_be_read_and_names_the_host():
    with Site() as site, Session() as s:
        app = site.start_app(s, ["--autostart"])  # nothing listens at the site's address
        wait_failure_shown(site, app)
        texts = app.evaluate(A.main_page(app)["url"], TEXT_COLOURS)
        assert texts, "no text on the failure page"
        for text, colour, background in texts:
            behind = _rgba(background)[0] if background else WINDOW_BACKGROUND
            assert contrast(colour, behind) >= 4.5, (text, colour, background)
        assert any(site.host in text for text, _, _ in texts), texts


SITE_PAGE = b"<!doctype html><title>the site</title><body>the site</body>"


def test_the_main_window_loads_the_site_on_its_own_once_it_answers():
    # Started at login while the site is down (or before the network is up): no one is there to
    # reload the page, so the window must.
    with Site() as site, Session() as s:
        app = site.start_app(s, ["--autostart"])
        wait_failure_shown(site, app)
        time.sleep(5)  # the site comes up a while later
        site.serve(SITE_PAGE)
        app.wait_for(lambda: (A.main_page(app) or {}).get("title") == "the site", 90,
                     what="the main window to show the site")
        assert site.requested("/")


if __name__ == "__main__":
    run_tests([
        test_a_link_is_not_held_behind_a_first_load_that_never_answers,
        test_the_failure_page_can_be_read_and_names_the_host,
        test_the_main_window_loads_the_site_on_its_own_once_it_answers,
    ])
