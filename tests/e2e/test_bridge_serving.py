"""Local pages: every embedded asset served decompressed with its content type, the policy
header on HTML only (with the script hash and fresh nonces, and enforced), path resolution, and
unknown or escaping paths refused."""

import base64
import hashlib
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "bridge"))

from bridge_support import evaluate, start_fixture, wait_for_bridge  # noqa: E402
from app_support import SITE_ORIGIN  # noqa: E402
from harness import Session, run_tests, source_path, wait_until  # noqa: E402

POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'"

ASSETS = {
    "settings.html": "text/html",
    "settings.js": "text/javascript",
    "settings.css": "text/css",
    "app-icon.png": "image/png",
    "manrope-latin-variable.woff2": "font/woff2",
    "manrope-cyrillic-variable.woff2": "font/woff2",
}

# Fetches from inside a local page: status, content type, policy header and the body as base64.
FETCH = """
(async (paths) => {
  const out = {};
  for (const path of paths) {
    try {
      const r = await fetch(path);
      const bytes = new Uint8Array(await r.arrayBuffer());
      let text = "";
      for (const b of bytes) text += String.fromCharCode(b);
      out[path] = {status: r.status, type: r.headers.get("content-type"),
                   csp: r.headers.get("content-security-policy"), body: btoa(text)};
    } catch (e) {
      out[path] = {failed: String(e)};
    }
  }
  return out;
})(%s)
"""


def fetch_all(app, page, paths):
    import json

    return evaluate(app, page, FETCH % json.dumps(paths))


def script_hash():
    with open(source_path("web/settings.js"), "rb") as f:
        digest = hashlib.sha256(f.read()).digest()
    return "'sha256-" + base64.b64encode(digest).decode() + "'"


def test_assets_bytes_types_and_policy_header():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        served = fetch_all(app, "probe.html", list(ASSETS))
        for name, content_type in ASSETS.items():
            got = served[name]
            assert got.get("status") == 200, (name, got)
            assert got["type"] == content_type, (name, got["type"])
            with open(source_path("web/" + name), "rb") as f:
                expected = f.read()
            if name.endswith(".html"):  # the build writes the service's host into the page
                host = urllib.parse.urlsplit(SITE_ORIGIN).hostname.encode()
                expected = expected.replace(b"{{SITE_HOST}}", host)
            assert base64.b64decode(got["body"]) == expected, f"{name}: bytes differ"
            if name.endswith(".html"):
                assert got["csp"] == POLICY + " " + script_hash(), got["csp"]
            else:
                assert got["csp"] is None, (name, got["csp"])


def test_path_resolution_and_refusals():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "probe.html")])
        wait_for_bridge(app, "probe.html")
        found = fetch_all(app, "probe.html", ["settings", "settings.html/", "docs", "docs/",
                                              "%73ettings.css"])
        assert found["settings"]["status"] == 200 and found["settings"]["type"] == "text/html"
        assert found["settings.html/"]["status"] == 200
        assert found["docs"]["status"] == 200 and found["docs"]["csp"] is not None
        assert found["docs/"]["status"] == 200
        assert found["%73ettings.css"]["type"] == "text/css"

        refused = ["nope", "nope.html", "/", "index.html", "settings.html/x", "..%2Fweb/settings.js",
                   "%2E%2E%2Fsettings.html", "../../../etc/passwd",
                   "..%2f..%2f..%2fetc%2fpasswd", "settings.html%00", "/%2fsettings.html"]
        got = fetch_all(app, "probe.html", refused)
        for path in refused:
            assert got[path].get("status") == 404, (path, got[path])
        # Another host of the same scheme is not the local pages' origin.
        other = evaluate(app, "probe.html",
                         "fetch('qmr-app://elsewhere/settings.html').then(r => r.status, e => 0)")
        assert other != 200, other


def test_fresh_nonces_admitted_by_the_policy():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "nonce.html")])
        wait_for_bridge(app, "nonce.html")
        # The policy is enforced: the nonce's script ran, the inline script without one did not.
        ran = evaluate(app, "nonce.html", "[window.withNonce === true, window.withoutNonce]")
        assert ran == [True, None], ran

        nonces = []
        for _ in range(2):
            got = fetch_all(app, "nonce.html", ["nonce.html"])["nonce.html"]
            body = base64.b64decode(got["body"]).decode()
            in_body = re.findall(r'nonce="(\d+)"', body)
            assert len(in_body) == 1 and "__QMR_" not in body, body
            nonce = in_body[0]
            assert int(nonce) < 2**64
            assert got["csp"] == (POLICY + f" 'nonce-{nonce}' " + script_hash()), got["csp"]
            nonces.append(nonce)
        assert nonces[0] != nonces[1], nonces


def test_settings_page_loads_under_the_policy():
    with Session() as s:
        app = start_fixture(s, [("settings", "--local", "settings.html")])
        wait_for_bridge(app, "settings.html")
        # Style sheet, image, font and script all come from the local origin under the policy.
        probe = """
            document.fonts.ready.then(() => {
              const img = document.querySelector("img");
              return {
                background: getComputedStyle(document.body).backgroundColor,
                image: img !== null && img.complete && img.naturalWidth > 0,
                font: [...document.fonts].some(f => f.family.includes("Manrope") &&
                                                    f.status === "loaded"),
              };
            })"""
        expected = {"background": "rgb(7, 10, 15)", "image": True, "font": True}
        last = {}
        # Latin and Cyrillic text each load a Manrope face of their own, served like the rest.
        faces = evaluate(app, "settings.html", """
            Promise.all(["Settings", "Настройки"].map(
                text => document.fonts.load("800 16px Manrope", text)))
              .then(([latin, cyrillic]) => ({
                       latin: latin.map(f => f.status), cyrillic: cyrillic.map(f => f.status),
                       distinct: latin.length === 1 && cyrillic.length === 1 && latin[0] !== cyrillic[0]}),
                    error => String(error))""")
        assert faces == {"latin": ["loaded"], "cyrillic": ["loaded"], "distinct": True}, faces

        def loaded():
            last["state"] = evaluate(app, "settings.html", probe)
            return last["state"] == expected

        try:
            wait_until(loaded, 20, what="the settings page's assets")
        except Exception:
            raise AssertionError(f"settings page state: {last.get('state')}")


if __name__ == "__main__":
    run_tests([
        test_assets_bytes_types_and_policy_header,
        test_path_resolution_and_refusals,
        test_fresh_nonces_admitted_by_the_policy,
        test_settings_page_loads_under_the_policy,
    ])
