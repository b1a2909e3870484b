#!/usr/bin/env python3
"""A GENA event source for the control point's subscription tests. SUBSCRIBE to /g<N> is granted "Second-<N>",
to /ginfinite "Second-infinite"; a subscription gets a new SID, a renewal (a SID header) keeps its own. Each SUBSCRIBE
is logged as "<monotonic seconds> <path> <sid>" in the file named on the command line, as it arrives.
Prints its port, then serves until its standard input closes."""
import http.server
import os
import sys
import threading
import time
import uuid


class Device(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_SUBSCRIBE(self):
        arrived = time.monotonic()
        grant = self.path.rsplit("/g", 1)[-1]
        sid = self.headers.get("SID") or "uuid:" + str(uuid.uuid4())
        with self.server.log_lock, open(self.server.log_path, "a") as log:
            log.write(f"{arrived:.3f} {self.path} {sid}\n")
        self.send_response(200)
        self.send_header("SID", sid)
        self.send_header("TIMEOUT", f"Second-{grant}")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_UNSUBSCRIBE(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Device)
    server.log_path = sys.argv[1]
    server.log_lock = threading.Lock()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
