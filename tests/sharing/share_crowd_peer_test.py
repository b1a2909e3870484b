"""Both shares under a crowd of clients from several addresses that hold their places without using them: some never
finish a request (HTTP) or a login (FTP), some log in and only send NOOP, some trickle an upload or hardly read a
download. A client from yet another address still gets its page and its login, and honest transfers beside the crowd
(a steady download, a paused and resumed one, a steady upload) are never the ones closed or cut.

The transfer windows are made short for the test (KESTREL_SHARE_RATE_WINDOW_MS, KESTREL_SHARE_RATE_MIN_BYTES)."""
import ftplib
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from sharehost import ShareHost, sha256_file  # noqa: E402

# A descriptor limit that makes both servers small (their size follows it), so the crowd below fills them.
NOFILE = 256
CROWD_ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
PER_ADDRESS = 23  # under the share of one address; 69 in all, more than either server holds
NEWCOMER = "127.0.0.5"
HONEST = "127.0.0.6"
WINDOW_MS = 2000
MIN_BYTES = 64 * 1024  # per window: 32 KiB/s; the honest transfers below move several times that
BIG = 16 << 20  # what the crowd downloads without reading
STEADY = 2 << 20
UPLOAD = 1 << 20
STEP = 32 * 1024
STEP_PAUSE = 0.1  # honest pace: 32 KiB every 0.1 s


def connect(port, source, rcvbuf=None):
    s = socket.socket()
    s.settimeout(10)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_server(s):
    """Whether the server has closed the connection (what it sent before closing is read and dropped)."""
    s.settimeout(0)
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except (BlockingIOError, InterruptedError):
        return False
    except OSError:
        return True


def ftp_session(host, source):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(source, 0))
    ftp.login("anyone", "anything")
    return ftp


def pasv_link(ftp, source, rcvbuf=None):
    """A passive data link made by hand, so that its receive buffer can be kept small (a client that hardly reads)."""
    _, port = ftplib.parse227(ftp.sendcmd("PASV"))
    return connect(port, source, rcvbuf)


# --- The crowd: each function opens one member's connections from `source` and returns what to close later. ---

def http_partial_header(host, source):
    s = connect(host.http_port, source)
    s.sendall(b"GET / HTTP/1.1\r\nX-Slow: ")
    s.sendall(b"x")
    return [s]


def http_trickled_upload(host, source):
    s = connect(host.http_port, source)
    s.sendall(b"POST / HTTP/1.1\r\nHost: share\r\nContent-Type: multipart/form-data; boundary=b\r\n"
              b"Content-Length: 1000000\r\n\r\n-")
    return [s]


def http_unread_download(host, source):
    s = connect(host.http_port, source, rcvbuf=4096)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: share\r\n\r\n")
    return [s]


def ftp_no_login(host, source):
    s = connect(host.ftp_port, source)
    s.sendall(b"USER crowd\r\n")
    s.sendall(b"N")
    return [s]


def ftp_logged_in_noop(host, source):
    ftp = ftp_session(host, source)
    ftp.voidcmd("NOOP")
    return [ftp]


def ftp_trickled_upload(host, source):
    ftp = ftp_session(host, source)
    data = pasv_link(ftp, source)
    ftp.sendcmd("STOR crowd-%s-%d.bin" % (source, data.getsockname()[1]))
    data.sendall(b"x")
    return [ftp, data]


def ftp_unread_download(host, source):
    ftp = ftp_session(host, source)
    data = pasv_link(ftp, source, rcvbuf=4096)
    ftp.sendcmd("RETR big.bin")
    return [ftp, data]


# --- What the newcomer does, and what it must see ---

def http_page(host, source):
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "--interface", source, "-o", "/dev/null", "-w",
                        "%{http_code}", host.url("")], capture_output=True)
    return r.stdout.decode()


def ftp_login(host, source):
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(source, 0))
        reply = ftp.login("newcomer", "anything")
        ftp.quit()
        return reply[:3]
    except (ftplib.Error, OSError) as e:
        return str(e)[:3]


# --- Honest transfers beside the crowd. Each sets `started` once its transfer runs, and returns the SHA-256 of what
# arrived, or the error. They read and send at a steady pace through small buffers, so that the server sees them
# move as they go. ---

def paced_read(s):
    """Reads to the end at the honest pace, pausing half a window in the middle."""
    got = bytearray()
    paused = False
    s.settimeout(30)
    while True:
        chunk = s.recv(STEP)
        if not chunk:
            return bytes(got)
        got += chunk
        time.sleep(STEP_PAUSE * len(chunk) / STEP)
        if not paused and len(got) > STEADY // 2:
            paused = True
            time.sleep(WINDOW_MS / 2000)


def paced_send(s, data):
    for at in range(0, len(data), STEP):
        s.sendall(data[at:at + STEP])
        time.sleep(STEP_PAUSE)


def http_paced_download(host, started):
    s = connect(host.http_port, HONEST, rcvbuf=16384)
    s.sendall(b"GET /steady.bin HTTP/1.1\r\nHost: share\r\nConnection: close\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    started.set()
    body = paced_read(s)
    s.close()
    return hashlib.sha256(body).hexdigest() if head.startswith(b"HTTP/1.1 200") else head.decode()


def http_paced_upload(host, src, started):
    with open(src, "rb") as f:
        data = f.read()
    body = (b"--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"honest-up.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--b--\r\n")
    s = connect(host.http_port, HONEST)
    s.sendall(b"POST / HTTP/1.1\r\nHost: share\r\nConnection: close\r\nExpect: 100-continue\r\n"
              b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n" % len(body))
    s.settimeout(30)
    if not s.recv(64).startswith(b"HTTP/1.1 100"):
        return "no 100 Continue"
    started.set()
    paced_send(s, body)
    reply = s.recv(64)
    s.close()
    return sha256_file(host.path("honest-up.bin")) if reply.startswith(b"HTTP/1.1 200") else reply.decode()


def ftp_paced_download(host, started):
    ftp = ftp_session(host, HONEST)
    data = pasv_link(ftp, HONEST, rcvbuf=16384)
    ftp.sendcmd("RETR steady.bin")
    started.set()
    got = paced_read(data)
    data.close()
    reply = ftp.voidresp()
    ftp.close()
    return hashlib.sha256(got).hexdigest() if reply.startswith("226") else reply


class Paced:
    """A file read at the honest pace (what ftplib's storbinary sends as it reads); the first read means the transfer
    runs."""

    def __init__(self, path, started):
        self.f = open(path, "rb")
        self.started = started

    def read(self, n):
        self.started.set()
        time.sleep(STEP_PAUSE * min(n, STEP) / STEP)
        return self.f.read(min(n, STEP))


def ftp_paced_upload(host, src, started):
    ftp = ftp_session(host, HONEST)
    reply = ftp.storbinary("STOR honest-up.bin", Paced(src, started), blocksize=STEP)
    ftp.close()
    return sha256_file(host.path("honest-up.bin")) if reply.startswith("226") else reply


class Crowd(unittest.TestCase):
    def test_a_newcomer_is_served_while_a_crowd_holds_the_server(self):
        host = ShareHost(nofile_limit=NOFILE, env={"KESTREL_SHARE_RATE_WINDOW_MS": str(WINDOW_MS),
                                                   "KESTREL_SHARE_RATE_MIN_BYTES": str(MIN_BYTES)})
        try:
            with open(host.path("big.bin"), "wb") as f:
                f.truncate(BIG)
            steady = host.write("steady.bin", os.urandom(STEADY))
            upload_src = os.path.join(host.base, "honest-up.bin")
            with open(upload_src, "wb") as f:
                f.write(os.urandom(UPLOAD))
            want = {"download": sha256_file(steady), "upload": sha256_file(upload_src)}
            honest = {
                "http": {"download": lambda started: http_paced_download(host, started),
                         "upload": lambda started: http_paced_upload(host, upload_src, started)},
                "ftp": {"download": lambda started: ftp_paced_download(host, started),
                        "upload": lambda started: ftp_paced_upload(host, upload_src, started)},
            }
            cases = (
                # server, the crowd, the newcomer's check and what it must see, what the log says of the crowd
                ("http", http_partial_header, http_page, "200", "HTTP Server: full; closed"),
                ("http", http_trickled_upload, http_page, "200", "moved too slowly; closed"),
                ("http", http_unread_download, http_page, "200", "moved too slowly; closed"),
                ("ftp", ftp_no_login, ftp_login, "230", "FTP: full; closed"),
                ("ftp", ftp_logged_in_noop, ftp_login, "230", "FTP: full; closed"),
                ("ftp", ftp_trickled_upload, ftp_login, "230", "too slow; ended"),
                ("ftp", ftp_unread_download, ftp_login, "230", "too slow; ended"),
            )
            for server, crowd_member, check, expected, logged in cases:
                with self.subTest(server=server, crowd=crowd_member.__name__):
                    seen_before = host.log_text().count(logged)
                    # Honest transfers run first: their sessions are the oldest when room is needed.
                    results = {}
                    started = {k: threading.Event() for k in honest[server]}

                    def run(kind, fn):
                        try:
                            results[kind] = fn(started[kind])
                        except (ftplib.Error, OSError) as e:
                            results[kind] = repr(e)
                        started[kind].set()

                    threads = [threading.Thread(target=run, args=item) for item in honest[server].items()]
                    for t in threads:
                        t.start()
                    for event in started.values():
                        event.wait(30)
                    crowd = []
                    for i in range(PER_ADDRESS):
                        for source in CROWD_ADDRESSES:
                            try:
                                crowd += crowd_member(host, source)
                            except (ftplib.Error, OSError):
                                pass  # refused: the server is full of members that are busy
                    # Room is made: idle members are closed for the next to come, members that hold a transfer are
                    # cut once a window passes with too little moved. Then the newcomer is let in.
                    deadline = time.time() + 60
                    while host.log_text().count(logged) == seen_before and time.time() < deadline:
                        time.sleep(0.2)
                    self.assertGreater(host.log_text().count(logged), seen_before)
                    got = check(host, NEWCOMER)
                    while got != expected and time.time() < deadline:
                        time.sleep(0.2)
                        got = check(host, NEWCOMER)
                    self.assertEqual(got, expected)
                    for t in threads:
                        t.join(180)
                    self.assertEqual(results, want, "an honest transfer beside the crowd was cut")
                    for member in crowd:
                        member.close()
                    if os.path.exists(host.path("honest-up.bin")):
                        os.remove(host.path("honest-up.bin"))
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main()
