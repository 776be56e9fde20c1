"""The one client of WebKit's inspector: its HTTP listing of web views and, per web view, a
WebSocket (RFC 6455, the little the inspector protocol needs) to the page target it announces.

    inspector = Inspector(port, page["socket"], timeout)   # connects; OSError/HarnessError
    inspector.attach(deadline, wait)   # the newest page target; EOFError when none was announced
    inspector.evaluate(expression, deadline)               # or send / call / events
    inspector.close()

When to connect again is the caller's rule; only a connection that has sent nothing yet
(`sent` is False) is safe to open again, since a command may already have run.
"""

import base64
import html
import json
import os
import re
import socket
import struct
import time
import urllib.request

from .base import HarnessError, scaled

HOST = "127.0.0.1"


class WebSocket:
    def __init__(self, host, port, path, timeout=None):
        """timeout bounds the connection and the handshake: by default 10 s, scaled."""
        if timeout is None:
            timeout = scaled(10.0)
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = (
            f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise HarnessError("inspector closed the connection during the handshake")
            data += chunk
        head, self.buffer = data.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise HarnessError("inspector refused the WebSocket: " + head.decode(errors="replace"))

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("inspector closed the connection")
            self.buffer += chunk

    def recv_text(self, timeout):
        """The next text message (fragments joined), or None when nothing came in time."""
        self.sock.settimeout(timeout)
        message = b""
        while True:
            try:
                self._need(2)
            except socket.timeout:
                return None
            b0, b1 = self.buffer[0], self.buffer[1]
            n, offset = b1 & 0x7F, 2
            if n == 126:
                self._need(4)
                n, offset = struct.unpack("!H", self.buffer[2:4])[0], 4
            elif n == 127:
                self._need(10)
                n, offset = struct.unpack("!Q", self.buffer[2:10])[0], 10
            if b1 & 0x80:
                self._need(offset + 4)
                mask = self.buffer[offset : offset + 4]
                offset += 4
            else:
                mask = None
            self._need(offset + n)
            payload = self.buffer[offset : offset + n]
            self.buffer = self.buffer[offset + n :]
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise EOFError("inspector closed the connection")
            if opcode in (0x9, 0xA):  # ping/pong: nothing to answer for our short sessions
                continue
            message += payload
            if b0 & 0x80:
                return message.decode(errors="replace")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def page_targets(ws, deadline, wait):
    """The page targets the inspector announces on a fresh connection, oldest first.

    The page target announces itself right after the connection opens; a navigating page may
    replace it, so this reads until a quiet moment (or the deadline) and returns those still
    alive. wait(known) is how long to wait for the next message, known being whether a target
    has been seen yet. A connection that announces nothing for a few seconds (one opened while
    the last still closed) gives no targets, so that the caller connects again.
    """
    targets = []
    silent_until = min(deadline, time.monotonic() + scaled(5.0))
    while time.monotonic() < deadline:
        text = ws.recv_text(wait(bool(targets)))
        if text is None:
            if targets or time.monotonic() >= silent_until:
                break
            continue
        message = json.loads(text)
        if message.get("method") == "Target.targetCreated":
            targets.append(message["params"]["targetInfo"]["targetId"])
        elif message.get("method") == "Target.targetDestroyed":
            gone = message["params"]["targetId"]
            targets = [t for t in targets if t != gone]
    return targets


def list_pages(port):
    """Every web view the inspector on port lists, as {"url", "title", "socket"}; [] while the
    inspector is not up."""
    try:
        with urllib.request.urlopen(f"http://{HOST}:{port}/", timeout=scaled(5)) as response:
            text = response.read().decode(errors="replace")
    except OSError:
        return []
    pages = []
    for row in re.findall(r"<tr>(.*?)</tr>", text, re.S):
        name = re.search(r'class="targetname">(.*?)</div>', row, re.S)
        url = re.search(r'class="targeturl">(.*?)</div>', row, re.S)
        ws = re.search(r"ws=' \+ window\.location\.host \+ '([^']*)'", row)
        if url:
            pages.append(
                {
                    "url": html.unescape(url.group(1)),
                    "title": html.unescape(name.group(1)) if name else "",
                    "socket": ws.group(1) if ws else None,
                }
            )
    return pages


class Inspector:
    """One inspector connection to a web view (its listing's "socket" path), speaking to the page
    target the connection announces. See the module's note for the order of calls."""

    def __init__(self, port, socket_path, timeout):
        """Opens the WebSocket; timeout bounds the connection and its handshake."""
        self._ws = WebSocket(HOST, port, socket_path, timeout)
        self.target = None
        self.sent = False
        self._counter = 0

    def attach(self, deadline, wait):
        """Speaks to the newest page target announced before the deadline (wait: as for
        page_targets); EOFError when none was, so that the caller may connect again."""
        targets = page_targets(self._ws, deadline, wait)
        if not targets:
            raise EOFError("the inspector announced no page target")
        self.target = targets[-1]
        return self

    def send(self, method, params=None):
        """Sends a command to the page target; returns its id."""
        self._counter += 1
        inner = {"id": self._counter, "method": method, "params": params or {}}
        self.sent = True
        self._ws.send_text(json.dumps({
            "id": self._counter,
            "method": "Target.sendMessageToTarget",
            "params": {"targetId": self.target, "message": json.dumps(inner)},
        }))
        return self._counter

    def _messages(self, deadline):
        """Every message of the connection until the deadline: the inspector's and the target's."""
        while time.monotonic() < deadline:
            text = self._ws.recv_text(max(0.05, deadline - time.monotonic()))
            if text is not None:
                yield json.loads(text)

    def events(self, timeout):
        """The target's messages (replies and events) for timeout seconds, as given: a caller
        that waits for something scales its time itself (base.scaled)."""
        for message in self._messages(time.monotonic() + timeout):
            if message.get("method") == "Target.dispatchMessageFromTarget":
                yield json.loads(message["params"]["message"])

    def call(self, method, params=None, timeout=None):
        """Sends a command and answers its reply as it came (events meanwhile are dropped);
        timeout: 10 s, scaled, unless given (what is left of a caller's deadline, say)."""
        ident = self.send(method, params)
        for message in self.events(scaled(10) if timeout is None else timeout):
            if message.get("id") == ident:
                return message
        raise HarnessError(f"no reply to {method}")

    def _result(self, method, params, deadline):
        """A command's result; HarnessError when the inspector or the command fails, or the
        script it ran threw."""
        ident = self.send(method, params)
        for message in self._messages(deadline):
            if message.get("method") != "Target.dispatchMessageFromTarget":
                if "error" in message:
                    raise HarnessError(f"inspector error: {message['error']}")
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") != ident:
                continue
            if "error" in reply:
                raise HarnessError(f"{method} failed: {reply['error']}")
            result = reply["result"]
            if result.get("wasThrown"):
                value = result.get("result", {})
                raise HarnessError(f"script threw: {value.get('description', value)}")
            return result["result"]
        raise HarnessError("no answer from the inspector")

    def evaluate(self, expression, deadline):
        """The value of a script expression in the page, as JSON (a Promise is awaited)."""
        # The value travels as JSON text, so objects and awaited promises come back whole. A
        # plain value comes back in the evaluation's own answer, before any timer the
        # expression set (a reload, say) can run; only a promise needs a second round trip.
        wrapped = (f"(() => {{ const v = ({expression}); return v && typeof v.then === "
                   f"'function' ? v.then(x => JSON.stringify(x)) : JSON.stringify(v); }})()")
        value = self._result("Runtime.evaluate", {"expression": wrapped, "returnByValue": False},
                             deadline)
        if value.get("type") == "object" and value.get("objectId"):
            value = self._result(
                "Runtime.awaitPromise",
                {"promiseObjectId": value["objectId"], "returnByValue": True},
                deadline,
            )
        text = value.get("value")
        return None if text is None else json.loads(text)

    def close(self):
        self._ws.close()
