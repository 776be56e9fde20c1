"""The service's own site, served from this machine, for the cases where the main window must reach
it (or fail to): a site that is down, one that answers, one that accepts connections and never
answers.

The build's origin (QMR_SITE_ORIGIN: https and a host name) is made to lead here for the program
under test only. It runs in a mount namespace of its own where /etc/hosts gives the site's host
the address 127.0.0.1 and the system's certificate bundle holds only a test authority, made for
the case, that signed the site's certificate. The case's network namespace (run_tests gives one to
each case as root) also gets a second loopback address: the C library resolves a name for one
address family only where the machine has an address of that family besides 127.0.0.1, and the
engine asks for each family on its own. Needs root, for those namespaces and the site's port.

    with Site() as site, Session() as s:
        app = site.start_app(s, ["--autostart"])   # nothing listens yet: the site is down
        site.serve(b"<title>site</title>")          # now it answers every request with the page
        site.requested("/chat?room=1")              # whether a request for that path came

Standard library and the openssl command only.
"""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import urllib.parse

from harness import HarnessError, bind_fixed_port
import app_support as A

_HOSTS = "/etc/hosts"
_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"  # GnuTLS's system trust on Debian
_SECOND_LOOPBACK = "127.0.0.2/32"


def _run(argv):
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if result.returncode != 0:
        raise HarnessError(f"{argv[0]} failed: {result.stderr.decode(errors='replace')}")


class Site:
    def __init__(self):
        origin = urllib.parse.urlsplit(A.SITE_ORIGIN)
        self.host = origin.hostname
        self.port = origin.port or (443 if origin.scheme == "https" else 80)
        self._tls = origin.scheme == "https"
        self._root = None
        self._server = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._requests = []

    def __enter__(self):
        if os.geteuid() != 0 or not os.environ.get("QMR_E2E_PRIVATE_NETWORK"):
            raise HarnessError("serving the site at its own address needs root and the private "
                               "network namespace that run_tests gives each case as root")
        for tool in ("unshare", "mount", "ip", "openssl"):
            if not shutil.which(tool):
                raise HarnessError(f"{tool} is not installed (scripts/deps.sh)")
        self._root = tempfile.mkdtemp(prefix="qmr-site-")
        with open(os.path.join(self._root, "hosts"), "w", encoding="utf-8") as f:
            f.write(f"127.0.0.1 localhost\n127.0.0.1 {self.host}\n")
        if self._tls:
            self._make_certificates()
        else:  # the bundle is mounted all the same
            open(os.path.join(self._root, "authority.pem"), "w").close()
        # Only in this case's own network namespace (checked above).
        result = subprocess.run(["ip", "address", "add", _SECOND_LOOPBACK, "dev", "lo"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
        if result.returncode != 0 and b"File exists" not in result.stderr:
            raise HarnessError("no second loopback address: " + result.stderr.decode())
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._root:
            shutil.rmtree(self._root, ignore_errors=True)
        return False

    def _make_certificates(self):
        def path(name):
            return os.path.join(self._root, name)

        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _run(["openssl", "req", "-x509", *key, "-keyout", path("authority.key"),
              "-out", path("authority.pem"), "-days", "2", "-subj", "/CN=QMR e2e authority",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign"])
        _run(["openssl", "req", *key, "-keyout", path("site.key"), "-out", path("site.csr"),
              "-subj", "/CN=" + self.host])
        with open(path("site.ext"), "w", encoding="utf-8") as f:
            f.write(f"subjectAltName=DNS:{self.host}\nextendedKeyUsage=serverAuth\n")
        _run(["openssl", "x509", "-req", "-in", path("site.csr"), "-CA", path("authority.pem"),
              "-CAkey", path("authority.key"), "-CAcreateserial", "-out", path("site.pem"),
              "-days", "2", "-extfile", path("site.ext")])

    def start_app(self, session, args=(), env=None):
        """Starts qmr-desktop, for which the site's host is this machine and the test authority
        the only one trusted. Its process id is the program's own (the shells exec)."""
        script = ('mount --bind "$1" %s && mount --bind "$2" %s && shift 2 && exec "$@"'
                  % (_HOSTS, _CERTIFICATES))
        return session.start(["unshare", "--mount", "sh", "-c", script, "sh",
                              os.path.join(self._root, "hosts"),
                              os.path.join(self._root, "authority.pem"),
                              A.PROGRAM, *args], env=env)

    # --- the site itself -------------------------------------------------------------------

    def serve(self, page):
        """From now on the site answers every request with this HTML page."""
        self._listen(page)

    def hang(self):
        """From now on the site accepts every connection, reads the request and never answers."""
        self._listen(None)

    def requests(self):
        """The request lines read so far ("GET /path HTTP/1.1"), in order."""
        with self._lock:
            return list(self._requests)

    def requested(self, path):
        return any(line.split(" ")[1:2] == [path] for line in self.requests())

    def stop(self):
        self._stop.set()
        if self._server:
            self._server.close()
            self._server = None

    def _listen(self, page):
        if self._server:
            raise HarnessError("the site is already up")
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        bind_fixed_port(server.bind, self.port)
        server.listen(16)
        self._server = server
        context = None
        if self._tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(self._root, "site.pem"),
                                    os.path.join(self._root, "site.key"))
        threading.Thread(target=self._accept, args=(server, context, page), daemon=True).start()

    def _accept(self, server, context, page):
        while not self._stop.is_set():
            try:
                connection, _ = server.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._answer, args=(connection, context, page),
                             daemon=True).start()

    def _answer(self, connection, context, page):
        try:
            if context:
                connection.settimeout(30)
                connection = context.wrap_socket(connection, server_side=True)
                connection.settimeout(None)
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                head += chunk
            with self._lock:
                self._requests.append(head.split(b"\r\n", 1)[0].decode(errors="replace"))
            if page is None:
                self._stop.wait()  # the connection stays open and silent
                return
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                               b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(page)
                               + page)
        except (OSError, ssl.SSLError):
            pass  # a connection the engine gave up on
        finally:
            connection.close()
