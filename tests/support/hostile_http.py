"""A small HTTP server on a free loopback port, run on a thread of the test, that answers the way a careless or
hostile server does. Every request is recorded (method, path, Range header) in `requests`.

Paths:
  /file/<n>[/<name>]                n bytes of a fixed pattern (`pattern(n)`), Range honoured (206, or 416 past
                                    the end)
  /status/<code>[/<n>[/<name>]]     status `code` with a body of n bytes (none by default) and no Location
  /refuse-range/<n>[/<name>]        the file of /file/<n> without Range; with a Range header always 416
  /redirect/<code>[/<name>]?to=URL  status `code` with Location URL and a small page as its body
  /loop/<code>[/<k>]                redirects to itself (k counts up), for ever
A trailing <name> only names what a download saves.
"""
import http.server
import re
import socketserver
import threading
import urllib.parse


def pattern(n):
    """The bytes of /file/<n>: a repeating, position-dependent pattern, so a spliced or shifted copy shows."""
    unit = bytes(range(251))
    return (unit * (n // len(unit) + 1))[:n]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self._serve(head=True)

    def do_GET(self):
        self._serve(head=False)

    def _reply(self, code, body=b"", headers=(), head=False):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head and body:
            self.wfile.write(body)

    def _serve(self, head):
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        rng = self.headers.get("Range", "")
        self.server.requests.append((self.command, self.path, rng))
        try:
            kind = parts[0] if parts else ""
            if kind == "file":
                self._file(int(parts[1]), rng, head)
            elif kind == "status":
                n = int(parts[2]) if len(parts) > 2 else 0
                self._reply(int(parts[1]), b"E" * n, head=head)
            elif kind == "refuse-range":
                n = int(parts[1])
                if rng:
                    self._reply(416, headers=[("Content-Range", "bytes */%d" % n)], head=head)
                else:
                    self._reply(200, pattern(n), head=head)
            elif kind == "redirect":
                to = urllib.parse.parse_qs(url.query)["to"][0]
                self._reply(int(parts[1]), b"<html>moved to " + to.encode() + b"</html>", [("Location", to)], head)
            elif kind == "loop":
                k = int(parts[2]) + 1 if len(parts) > 2 else 1
                self._reply(int(parts[1]), b"<html>again</html>", [("Location", "/loop/%s/%d" % (parts[1], k))],
                            head)
            else:
                self._reply(404, b"no such path", head=head)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _file(self, n, rng, head):
        body = pattern(n)
        m = re.match(r"bytes=(\d+)-$", rng)
        if not m:
            self._reply(200, body, [("Accept-Ranges", "bytes")], head)
            return
        start = int(m.group(1))
        if start >= n:
            self._reply(416, headers=[("Content-Range", "bytes */%d" % n)], head=head)
            return
        self._reply(206, body[start:], [("Content-Range", "bytes %d-%d/%d" % (start, n - 1, n))], head)


class HostileHttp(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.requests = []
        self.port = self.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self.shutdown()
        self.server_close()
