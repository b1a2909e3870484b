"""Both shares under a crowd of clients that connect and never finish a request (HTTP) or a login (FTP), from several
addresses: a client from yet another address still gets its page and its login, and a client busy with its own
session is never the one closed to make room."""
import ftplib
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from sharehost import ShareHost  # noqa: E402

# A descriptor limit that makes both servers small (their size follows it), so the crowd below fills them.
NOFILE = 256
CROWD_ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4")
PER_ADDRESS = 23  # under the share of one address; 69 in all, more than either server holds


def connect(port, source):
    s = socket.socket()
    s.settimeout(10)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def http_page(host, source):
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "--interface", source, "-o", "/dev/null", "-w",
                        "%{http_code}", host.url("")], capture_output=True)
    return r.stdout.decode()


def ftp_login(host, source):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(source, 0))
    reply = ftp.login("anyone", "anything")
    ftp.quit()
    return reply[:3]


def closed_by_server(s):
    """Whether the server has closed the connection (what it sent before closing is read and dropped)."""
    s.settimeout(0)
    try:
        while True:
            data = s.recv(4096)
            if not data:
                return True
    except (BlockingIOError, InterruptedError):
        return False
    except ConnectionResetError:
        return True


class Crowd(unittest.TestCase):
    def test_a_newcomer_is_served_while_a_crowd_waits(self):
        cases = (
            # server, the crowd's first bytes, the newcomer's check and what it must see
            ("http", b"GET / HTTP/1.1\r\nX-Slow: ", http_page, "200"),
            ("ftp", b"USER crowd\r\n", ftp_login, "230"),
        )
        host = ShareHost(nofile_limit=NOFILE)
        try:
            for server, first_bytes, check, want in cases:
                with self.subTest(server=server):
                    port = host.http_port if server == "http" else host.ftp_port
                    # A client in the middle of its session from one of the crowd's own addresses.
                    busy = None
                    if server == "ftp":
                        busy = ftplib.FTP()
                        busy.connect("127.0.0.1", port, timeout=30, source_address=("127.0.0.2", 0))
                        busy.login("early", "x")
                    crowd = []
                    for i in range(PER_ADDRESS):
                        for source in CROWD_ADDRESSES:
                            s = connect(port, source)
                            s.sendall(first_bytes)
                            crowd.append(s)
                    # Trickle one more byte on each, as a slow client does.
                    for s in crowd:
                        try:
                            s.sendall(b"x" if server == "http" else b"N")
                        except OSError:
                            pass
                    self.assertEqual(check(host, "127.0.0.5"), want)
                    # Room was made by closing waiting crowd members, never the busy session.
                    deadline = time.time() + 30
                    while not any(closed_by_server(s) for s in crowd) and time.time() < deadline:
                        time.sleep(0.1)
                    self.assertTrue(any(closed_by_server(s) for s in crowd))
                    if busy:
                        self.assertTrue(busy.voidcmd("NOOP").startswith("200"))
                        busy.quit()
                    for s in crowd:
                        s.close()
            log = host.log_text()
            self.assertIn("HTTP Server: full; closed", log)
            self.assertIn("FTP: full; closed", log)
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main()
