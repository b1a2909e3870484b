#!/usr/bin/env python3
"""A small HTTP server on a free loopback port for download tests. Prints the port, then serves until killed.

Paths: /body, /empty, /slow/<ms> (waits, then a body), /missing (404 with a body), /error (500 with a body),
/big/<bytes> (a body of that many bytes, with Content-Length), /bigchunked/<bytes> (the same without a length),
/redirect?to=<url> (302), /echo<anything> (the request line's target as the body), /requests (how many other
requests came so far, as text).
With --tls CERT KEY it speaks HTTPS."""
import http.server
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    count = 0

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.split("/")
        with Handler.lock:
            if url.path != "/requests":
                Handler.count += 1
            count = Handler.count
        try:
            if url.path == "/requests":
                self.reply(200, str(count).encode())
            elif url.path == "/body":
                self.reply(200, b"1\n00:00:01,000 --> 00:00:02,000\nhello\n")
            elif url.path == "/empty":
                self.reply(200, b"")
            elif parts[1] == "slow":
                time.sleep(int(parts[2]) / 1000.0)
                self.reply(200, b"late body")
            elif url.path == "/missing":
                self.reply(404, b"<html>not found</html>")
            elif url.path == "/error":
                self.reply(500, b"<html>server error</html>")
            elif parts[1] == "big":
                n = int(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                self.send_blob(n)
            elif parts[1] == "bigchunked":
                n = int(parts[2])
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                chunk = b"x" * 65536
                while n > 0:
                    piece = chunk[: min(n, len(chunk))]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                    n -= len(piece)
                self.wfile.write(b"0\r\n\r\n")
            elif url.path == "/redirect":
                target = urllib.parse.parse_qs(url.query)["to"][0]
                self.reply(302, b"moved", [("Location", target)])
            elif url.path.startswith("/echo"):
                self.reply(200, self.path.encode("latin-1"))
            else:
                self.reply(404, b"no such fixture")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_blob(self, n):
        chunk = b"x" * 65536
        while n > 0:
            piece = chunk[: min(n, len(chunk))]
            self.wfile.write(piece)
            n -= len(piece)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
