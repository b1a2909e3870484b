"""Both shares under a crowd that fills every place with transfers moving just above the slow-transfer floor, from a
few addresses, under a lowered descriptor limit (the servers' sizes follow it, so a few dozen connections fill them).
A newcomer from another address still gets in, at the expense of the address holding the most; honest transfers
started before the crowd (a phone reading at 40 KiB/s, a download paused while the crowd comes) complete whole. And
while a crowd of slow readers holds every place of both servers, downloads started before it (FTP and web, several
times the FTP server's 4 MiB piece) still get every byte: no newcomer takes the descriptors they need. Where every
address holds no more than its share (one upload each, a phone two downloads), a newcomer is turned away with the
server's "full" answer instead of ending one of them.

The rate floor stays at its default (32 KiB a minute): the crowd is never too slow to be ended by it."""
import ftplib
import hashlib
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from sharehost import ShareHost, sha256_file  # noqa: E402
from share_crowd_peer_test import connect, ftp_session, pasv_link  # noqa: E402

NOFILE = 256
CROWD_ADDRESSES = ("127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5")
ATTEMPTS_PER_ADDRESS = 20  # under the share of one address; more in all than either server holds at this limit
CROWD_PACE = 1000  # bytes a second per member: above the floor
PHONE = "127.0.0.6"
PAUSED = "127.0.0.7"
NEWCOMER = "127.0.0.9"
PHONE_PACE = 40 * 1024
HONEST_SIZE = 400 * 1024
HONEST_BIG = 20 << 20  # five of the FTP server's pieces


class Drip:
    """Reads from every crowd socket at the crowd's pace from one thread, until stopped."""

    STEP = 0.1

    def __init__(self):
        self.sockets = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def add(self, s):
        s.setblocking(False)
        with self.lock:
            self.sockets.append(s)

    def run(self):
        deadline = time.time() + 300
        while not self.stop.wait(self.STEP) and time.time() < deadline:
            with self.lock:
                for s in self.sockets:
                    try:
                        s.recv(int(CROWD_PACE * self.STEP))
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        pass

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for s in self.sockets:
            s.close()


class Trickle:
    """Sends to every crowd socket at the crowd's pace from one thread, until stopped; sockets that fail drop out."""

    STEP = 0.1

    def __init__(self):
        self.sockets = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def add(self, s):
        s.settimeout(5)
        with self.lock:
            self.sockets.append(s)

    def run(self):
        chunk = b"x" * int(CROWD_PACE * self.STEP)
        deadline = time.time() + 300
        while not self.stop.wait(self.STEP) and time.time() < deadline:
            with self.lock:
                alive = []
                for s in self.sockets:
                    try:
                        s.sendall(chunk)
                        alive.append(s)
                    except OSError:
                        s.close()
                self.sockets = alive

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for s in self.sockets:
            s.close()


# --- Crowd members: an upload that keeps moving at CROWD_PACE. Each returns the socket to trickle into and what to
# close at the end; refused members raise. ---

def ftp_upload_member(host, source):
    ftp = ftplib.FTP()
    try:
        ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(source, 0))
        ftp.login("crowd", "anything")
    except (ftplib.Error, OSError):
        ftp.close()
        raise
    data = pasv_link(ftp, source)
    ftp.sendcmd("STOR crowd-%s-%d.bin" % (source, data.getsockname()[1]))
    return data, [ftp, data]


def http_upload_member(host, source):
    s = connect(host.http_port, source)
    s.sendall(b"POST / HTTP/1.1\r\nHost: share\r\nContent-Type: multipart/form-data; boundary=b\r\n"
              b"Content-Length: 1000000000\r\n\r\n--b\r\n")
    return s, [s]


def http_answered_upload_member(host, source):
    """An upload that waits for the server's word on its header: 100 Continue when let in, else it raises."""
    s = connect(host.http_port, source)
    s.sendall(b"POST / HTTP/1.1\r\nHost: share\r\nExpect: 100-continue\r\n"
              b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000000\r\n\r\n")
    try:
        reply = s.recv(64)
    except OSError:
        reply = b""
    if not reply.startswith(b"HTTP/1.1 100"):
        s.close()
        raise OSError("not let in: %r" % reply[:40])
    s.sendall(b"--b\r\n")
    return s, [s]


# --- Honest transfers. Each reads the file honest.bin (unless named) and returns the SHA-256 of what arrived, or what
# went wrong. `started` is set once the transfer runs; `resume` (when given) is waited for after the first 64 KiB. ---

def read_body(s, pace=None, started=None, resume=None, paced_until=None):
    """Reads to the end; at `pace` bytes a second until `paced_until` is set (throughout when it is not given)."""
    got = bytearray()
    s.settimeout(60)
    began = time.time()
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return bytes(got)
        got += chunk
        if started:
            started.set()
        if resume is not None and len(got) >= 65536 and not resume.is_set():
            resume.wait(120)
        if pace and not (paced_until and paced_until.is_set()):
            ahead = len(got) / pace - (time.time() - began)
            if ahead > 0:
                time.sleep(ahead)


def ftp_honest(host, source, started, pace=None, resume=None, paced_until=None, name="honest.bin"):
    ftp = ftp_session(host, source)
    data = pasv_link(ftp, source, rcvbuf=16384)
    ftp.sendcmd("RETR " + name)
    got = read_body(data, pace, started, resume, paced_until)
    data.close()
    reply = ftp.voidresp()
    ftp.close()
    return hashlib.sha256(got).hexdigest() if reply.startswith("226") else reply


def http_honest(host, source, started, pace=None, resume=None, paced_until=None, name="honest.bin"):
    s = connect(host.http_port, source, rcvbuf=16384)
    s.sendall(b"GET /%s HTTP/1.1\r\nHost: share\r\nConnection: close\r\n\r\n" % name.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        byte = s.recv(1)
        if not byte:
            return "closed before the reply"
        head += byte
    got = read_body(s, pace, started, resume, paced_until)
    s.close()
    return hashlib.sha256(got).hexdigest() if head.startswith(b"HTTP/1.1 200") else head.decode()


# --- The newcomer: what it gets ---

def ftp_newcomer(host):
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(NEWCOMER, 0))
        reply = ftp.login("newcomer", "anything")
        ftp.quit()
        return reply[:3]
    except (ftplib.Error, OSError) as e:
        return str(e)[:3]


def http_newcomer(host):
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "--interface", NEWCOMER, "-o", "/dev/null", "-w",
                        "%{http_code}", host.url("")], capture_output=True)
    return r.stdout.decode()


# --- Crowd readers: each returns the socket to read from at CROWD_PACE and what to close at the end. ---

def ftp_reader(host, source):
    ftp = ftplib.FTP()
    try:
        ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(source, 0))
        ftp.login("crowd", "anything")
    except (ftplib.Error, OSError):
        ftp.close()
        raise
    data = pasv_link(ftp, source, rcvbuf=4096)
    ftp.sendcmd("RETR big.bin")
    return data, [ftp, data]


def http_reader(host, source, ranges=0):
    s = connect(host.http_port, source, rcvbuf=4096)
    extra = b""
    if ranges:
        # Pieces of 1 MiB with gaps between them: a reply of many parts, each sent from the file.
        extra = b"Range: bytes=" + b",".join(b"%d-%d" % (i << 21, (i << 21) + (1 << 20) - 1)
                                            for i in range(ranges)) + b"\r\n"
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: share\r\n" + extra + b"\r\n")
    return s, [s]


def http_range_reader(host, source):
    return http_reader(host, source, ranges=40)


def start_honest(test, runs, started, results):
    """Starts each honest transfer of `runs` on a thread of its own and waits until each has begun (its result, or
    the error that ended it, goes to `results`); returns the threads."""
    def run(kind):
        try:
            results[kind] = runs[kind]()
        except (ftplib.Error, OSError) as e:
            results[kind] = repr(e)
        started[kind].set()

    threads = [threading.Thread(target=run, args=(kind,)) for kind in runs]
    for t in threads:
        t.start()
    for event in started.values():
        test.assertTrue(event.wait(30))
    return threads


class FairPlaces(unittest.TestCase):
    def test_a_newcomer_takes_the_place_of_the_crowd_address_holding_the_most(self):
        host = ShareHost(nofile_limit=NOFILE)
        try:
            want = sha256_file(host.write("honest.bin", os.urandom(HONEST_SIZE)))
            cases = (
                # server, crowd member, honest download, newcomer and what it must get, the server's log prefix
                ("ftp", ftp_upload_member, ftp_honest, ftp_newcomer, "230", "FTP: "),
                ("http", http_upload_member, http_honest, http_newcomer, "200", "HTTP Server: "),
            )
            for server, member, honest, newcomer, expected, log in cases:
                # A full server refuses a member of the crowd, or closes one that has not sent its request yet.
                def fullness():
                    text = host.log_text()
                    return text.count(log + "refused") + text.count(log + "full; closed")

                ended = log + "full; ended"
                with self.subTest(server=server):
                    full_before = fullness()
                    # The honest transfers start first, each from an address of its own: the phone reads at its
                    # pace throughout, the paused one stops after 64 KiB until the newcomer has been served.
                    served = threading.Event()
                    results = {}
                    started = {"phone": threading.Event(), "paused": threading.Event()}
                    runs = {"phone": lambda: honest(host, PHONE, started["phone"], pace=PHONE_PACE),
                            "paused": lambda: honest(host, PAUSED, started["paused"], resume=served)}

                    threads = start_honest(self, runs, started, results)
                    trickle = Trickle()
                    held = []
                    try:
                        for _ in range(ATTEMPTS_PER_ADDRESS):
                            for source in CROWD_ADDRESSES:
                                try:
                                    sock, keep = member(host, source)
                                except (ftplib.Error, OSError):
                                    continue  # refused: every place is taken
                                held += keep
                                trickle.add(sock)
                        deadline = time.time() + 30
                        while fullness() == full_before and time.time() < deadline:
                            time.sleep(0.1)
                        self.assertGreater(fullness(), full_before, "the crowd never filled the server")
                        got = newcomer(host)
                        served.set()
                        self.assertEqual(got, expected)
                        # The place came from a member of the crowd.
                        lines = [l for l in host.log_text().splitlines() if ended in l]
                        self.assertTrue(lines and all(any(a + "," in l for a in CROWD_ADDRESSES) for l in lines),
                                        lines)
                        for t in threads:
                            t.join(120)
                        self.assertEqual(results, {"phone": want, "paused": want},
                                         "an honest transfer beside the crowd was cut")
                    finally:
                        served.set()
                        trickle.close()
                        for item in held:
                            item.close()
                        for t in threads:
                            t.join(120)
                    host.wait_idle()
        finally:
            host.stop()


FAIR_CROWD = ["127.0.1.%d" % i for i in range(1, 80)]  # one member each: more than either server has places
HOG = "127.0.3.1"
HOG_MEMBERS = 6
FULL_NEWCOMER = "127.0.4.1"
PHONE_FILE = 8 << 20  # more than a socket's buffers take in: the download holds its place until it is read


def ftp_refused_newcomer(host):
    try:
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.ftp_port, timeout=30, source_address=(FULL_NEWCOMER, 0))
        reply = ftp.login("newcomer", "anything")
        ftp.quit()
        return reply
    except (ftplib.Error, OSError) as e:
        ftp.close()
        return str(e)


def http_refused_newcomer(host):
    r = subprocess.run(["curl", "-sS", "--max-time", "30", "--interface", FULL_NEWCOMER, "-o", "/dev/null", "-w",
                        "%{http_code}", host.url("")], capture_output=True)
    return "%s, curl exit %d %s" % (r.stdout.decode(), r.returncode, r.stderr.decode().strip())


class FairShare(unittest.TestCase):
    def test_a_full_share_ends_no_transfer_of_an_address_within_its_share(self):
        """Every place is taken by uploads moving 1000 B/s, one from each crowd address (after a hog of one address
        has been brought down to its share), and a phone holds two downloads: two running, or one running and one
        paused. A newcomer from yet another address gets the server's "full" answer, and the phone's downloads
        complete whole."""
        host = ShareHost(nofile_limit=NOFILE)
        try:
            want = sha256_file(host.write("phone.bin", os.urandom(PHONE_FILE)))
            servers = {
                # crowd member, phone download, newcomer, what the newcomer must get, the server's log prefix
                "ftp": (ftp_upload_member, ftp_honest, ftp_refused_newcomer, "421 Too many connections.", "FTP: "),
                "http": (http_answered_upload_member, http_honest, http_refused_newcomer, "503, curl exit 0 ",
                         "HTTP Server: "),
            }
            cases = (
                # server, the phone's second download, members from one address before the others come
                ("ftp", "running", 0),
                ("ftp", "paused", 0),
                ("ftp", "running", HOG_MEMBERS),
                ("http", "running", 0),
                ("http", "paused", 0),
                ("http", "running", HOG_MEMBERS),
            )
            for server, second, hog in cases:
                member, honest, newcomer, expected, log = servers[server]
                with self.subTest(server=server, second=second, hog=hog):
                    log_at = len(host.log_text())
                    served = threading.Event()
                    results = {}
                    started = {"first": threading.Event(), "second": threading.Event()}
                    runs = {"first": lambda: honest(host, PHONE, started["first"], pace=PHONE_PACE,
                                                    paced_until=served, name="phone.bin")}
                    if second == "running":
                        runs["second"] = lambda: honest(host, PHONE, started["second"], pace=PHONE_PACE,
                                                        paced_until=served, name="phone.bin")
                    else:
                        runs["second"] = lambda: honest(host, PHONE, started["second"], resume=served,
                                                        name="phone.bin")

                    threads = start_honest(self, runs, started, results)
                    trickle = Trickle()
                    held = []
                    try:
                        # The hog comes first; then one member from each fresh address until one is turned away.
                        sources = [HOG] * hog + FAIR_CROWD
                        refused = False
                        for source in sources:
                            try:
                                sock, keep = member(host, source)
                            except (ftplib.Error, OSError):
                                if source != HOG:
                                    refused = True
                                    break
                                continue
                            held += keep
                            trickle.add(sock)
                        self.assertTrue(refused, "the crowd never filled the server")
                        got = newcomer(host)
                        served.set()
                        self.assertEqual(got, expected)
                        for t in threads:
                            t.join(120)
                        self.assertEqual(results, {"first": want, "second": want}, "a download of the phone was cut")
                        # Room was only ever made at the hog's expense.
                        ended = [l for l in host.log_text()[log_at:].splitlines() if log + "full; ended" in l]
                        self.assertTrue(all(" " + HOG + "," in l for l in ended), ended)
                        self.assertEqual(bool(ended), bool(hog), ended)
                    finally:
                        served.set()
                        trickle.close()
                        for item in held:
                            item.close()
                        for t in threads:
                            t.join(120)
                    host.wait_idle()
        finally:
            host.stop()


class DescriptorsHeld(unittest.TestCase):
    def test_downloads_started_first_complete_while_a_crowd_holds_every_place(self):
        host = ShareHost(nofile_limit=NOFILE)
        try:
            with open(host.path("big.bin"), "wb") as f:
                f.truncate(96 << 20)
            want = sha256_file(host.write("honest.bin", os.urandom(HONEST_BIG)))
            cases = (
                # what each member of the crowd reads: plain downloads, or web replies of many ranges
                ("readers", (ftp_reader, http_reader)),
                ("range readers", (ftp_reader, http_range_reader)),
            )
            for name, members in cases:
                with self.subTest(crowd=name):
                    def fullness(text):
                        # A full server refuses a member of the crowd, or closes one that has not asked yet.
                        return {log: text.count(log + "refused") + text.count(log + "full; closed")
                                for log in ("FTP: ", "HTTP Server: ")}

                    full_before = fullness(host.log_text())
                    crowd_in = threading.Event()
                    results = {}
                    started = {"ftp": threading.Event(), "http": threading.Event()}
                    runs = {"ftp": lambda: ftp_honest(host, PHONE, started["ftp"], resume=crowd_in),
                            "http": lambda: http_honest(host, PAUSED, started["http"], resume=crowd_in)}

                    threads = start_honest(self, runs, started, results)
                    drip = Drip()
                    held = []
                    try:
                        for _ in range(ATTEMPTS_PER_ADDRESS):
                            for member in members:
                                for source in CROWD_ADDRESSES:
                                    try:
                                        sock, keep = member(host, source)
                                    except (ftplib.Error, OSError):
                                        continue  # refused: every place is taken
                                    held += keep
                                    drip.add(sock)
                        # Both servers are full once each has turned a member of the crowd away (or the process
                        # ran out of descriptors, which fails below).
                        def filled():
                            text = host.log_text()
                            now = fullness(text)
                            return "Too many open files" in text or all(now[k] > n for k, n in full_before.items())

                        deadline = time.time() + 30
                        while not filled() and time.time() < deadline:
                            time.sleep(0.1)
                        self.assertTrue(filled(), "the crowd never filled both servers")
                        # The downloads go on to their end with the crowd in every place.
                        crowd_in.set()
                        for t in threads:
                            t.join(120)
                        self.assertEqual(results, {"ftp": want, "http": want}, "a download was cut")
                        self.assertNotIn("Too many open files", host.log_text())
                    finally:
                        crowd_in.set()
                        drip.close()
                        for item in held:
                            item.close()
                        for t in threads:
                            t.join(120)
                    host.wait_idle()
        finally:
            host.stop()

    def test_ended_connections_whose_clients_stay_hold_few_descriptors(self):
        """A connection the server ended (the reply to "Connection: close", QUIT) waits for its client to close in
        turn; clients that never do must not pile up descriptors that no place counts."""
        host = ShareHost(nofile_limit=NOFILE)
        try:
            baseline = host.wait_idle()

            def http_closed(source):
                s = connect(host.http_port, source)
                s.sendall(b"GET / HTTP/1.1\r\nHost: share\r\nConnection: close\r\n\r\n")
                return s

            def ftp_quit(source):
                s = connect(host.ftp_port, source)
                s.sendall(b"USER a\r\nPASS b\r\nQUIT\r\n")
                return s

            for name, client in (("http", http_closed), ("ftp", ftp_quit)):
                with self.subTest(server=name):
                    clients = []
                    for source in CROWD_ADDRESSES[:3] * 20:
                        s = client(source)
                        clients.append(s)
                        # It has had all the server had to say once the server has closed its side.
                        s.settimeout(30)
                        while s.recv(65536):
                            pass
                    self.assertLessEqual(host.fd_count(), baseline + 32 + 2)
                    for s in clients:
                        s.close()
                    host.wait_idle()
        finally:
            host.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
