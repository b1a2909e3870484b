#!/usr/bin/env python3
"""A small static HTTP server on a free loopback port for network-file tests. Prints the port, then serves DIR until
killed.

  http_server.py DIR [--no-range] [--cut BYTES] [--trickle-from OFFSET] [--stall-from OFFSET]
                 [--garbage-from OFFSET] [--rate BYTES_PER_SECOND] [--log FILE]

It names no validator (no ETag, no Last-Modified): a server that gives a client nothing but the length to tell one
file from another.

--no-range   answers every GET with the whole file and status 200, whatever Range asks for;
--cut BYTES  closes the connection after BYTES bytes of each body (a connection cut mid-file); Range is honoured
             unless --no-range is given too;
--trickle-from OFFSET
             sends the bytes of a file from OFFSET on one every two seconds: a server that stalls mid-file without
             ever timing out its client (until it is killed).
--stall-from OFFSET
             sends the bytes of a file up to OFFSET and then nothing more, the connection left open (until killed).
--garbage-from OFFSET
             sends the bytes of a file from OFFSET on as noise of the same length.
--rate BYTES_PER_SECOND
             sends every body at about that rate, so that a transfer can be cut mid-way.
--log FILE   appends one line a request: 'GET PATH "RANGE" STATUS'.

A response that reaches its trickle or stall offset says so on stderr ("trickling PATH from OFFSET", "stalling PATH at
OFFSET"), so that a test can act once the server stalls.
"""
import argparse
import http.server
import os
import re
import socketserver
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    honour_range = True
    cut = 0
    trickle_from = -1
    stall_from = -1
    garbage_from = -1
    rate = 0
    log = None

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def serve(self, head):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not (full == self.root or full.startswith(self.root + os.sep)) or not os.path.isfile(full):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return
        size = os.path.getsize(full)
        start, end = 0, size - 1
        status = 200
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m and self.honour_range:
            start = int(m.group(1))
            if m.group(2):
                end = min(end, int(m.group(2)))
            if start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        length = end - start + 1 if size else 0
        if self.log:
            with open(self.log, "a") as f:
                f.write('%s %s "%s" %d\n' % (self.command, path, self.headers.get("Range", "-"), status))
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        self.send_header("Accept-Ranges", "bytes" if self.honour_range else "none")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        if head:
            return
        limit = self.cut if self.cut > 0 else length
        sent = 0
        trickling = False
        with open(full, "rb") as f:
            f.seek(start)
            while sent < length:
                want = min(16384 if self.rate else 65536, length - sent, limit - sent)
                if self.trickle_from >= 0:
                    ahead = self.trickle_from - (start + sent)
                    if ahead <= 0:
                        if not trickling:
                            trickling = True
                            print("trickling %s from %d" % (path, start + sent), file=sys.stderr, flush=True)
                        time.sleep(2)
                        want = 1
                    else:
                        want = min(want, ahead)
                if self.stall_from >= 0:
                    ahead = self.stall_from - (start + sent)
                    if ahead <= 0:
                        print("stalling %s at %d" % (path, start + sent), file=sys.stderr, flush=True)
                        while True:  # nothing more, and no end either
                            time.sleep(60)
                    want = min(want, ahead)
                chunk = f.read(want)
                if not chunk:
                    break
                if self.garbage_from >= 0 and start + sent + len(chunk) > self.garbage_from:
                    keep = max(0, self.garbage_from - (start + sent))
                    chunk = chunk[:keep] + os.urandom(len(chunk) - keep)
                try:
                    self.wfile.write(chunk)
                except OSError:
                    return
                sent += len(chunk)
                if self.rate:
                    time.sleep(len(chunk) / self.rate)
                if sent >= limit:
                    self.close_connection = True
                    return


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("root")
    ap.add_argument("--no-range", action="store_true")
    ap.add_argument("--cut", type=int, default=0)
    ap.add_argument("--trickle-from", type=int, default=-1)
    ap.add_argument("--stall-from", type=int, default=-1)
    ap.add_argument("--garbage-from", type=int, default=-1)
    ap.add_argument("--rate", type=int, default=0)
    ap.add_argument("--log")
    a = ap.parse_args()
    Handler.root = os.path.realpath(a.root)
    Handler.honour_range = not a.no_range
    Handler.cut = a.cut
    Handler.trickle_from = a.trickle_from
    Handler.stall_from = a.stall_from
    Handler.garbage_from = a.garbage_from
    Handler.rate = a.rate
    Handler.log = a.log
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
