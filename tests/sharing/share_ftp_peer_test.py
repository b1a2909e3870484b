"""The FTP share against real clients: curl in every data mode with resume both ways, Python's ftplib, lftp mirror
round trips, hostile input, data-link theft, many clients at once and clients that vanish."""
import ftplib
import io
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(__file__))
from sharehost import ShareHost, lock_folder, sha256_bytes, sha256_file  # noqa: E402

HOST = None


def setUpModule():
    global HOST
    HOST = ShareHost()


def tearDownModule():
    HOST.stop()


def login(timeout=10):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", HOST.ftp_port, timeout=timeout)
    ftp.login("anyone", "anything")
    return ftp


class Control:
    """A raw control connection, for what clients would never send."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", HOST.ftp_port), timeout=5)
        self.buf = b""
        self.greeting = self.line()

    def send(self, raw):
        self.sock.sendall(raw)

    def line(self, timeout=5):
        self.sock.settimeout(timeout)
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode()

    def cmd(self, text):
        self.send(text.encode() + b"\r\n")
        return self.line()

    def close(self):
        self.sock.close()


def connect_from(source, port):
    """A control connection from the loopback address `source` (each test peer can have an address of its own)."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    return s


def wait_until(pred, timeout=20):
    deadline = time.time() + timeout
    while not pred() and time.time() < deadline:
        time.sleep(0.05)
    return pred()


def sockets_to(port):
    """The lines of the machine's IPv4 TCP table of sockets connecting or connected to a loopback port."""
    with open("/proc/net/tcp") as f:
        return [line for line in f.read().splitlines()[1:] if line.split()[2].endswith(":%04X" % port)]


def curl(*args, check=True):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError(f"curl {args} failed: {r.stderr.decode()}")
    return r


class ControlChannel(unittest.TestCase):
    def test_framing_dispatch_and_login(self):
        c = Control()
        self.assertEqual(c.greeting, "220 Tolvane server ready.")
        # File commands need a login first.
        self.assertEqual(c.cmd("PWD"), "530 Please login with USER and PASS.")
        self.assertEqual(c.cmd("RETR a"), "530 Please login with USER and PASS.")
        self.assertEqual(c.cmd("FoObAr x"), "500 'FoObAr': command not understood.")
        # An empty line and a leading blank get no reply at all: the next reply is NOOP's.
        c.send(b"\r\n SYST\r\n")
        self.assertEqual(c.cmd("nOoP"), "200 NOOP command successful.")
        self.assertEqual(c.cmd("PASS whatever"), "230 User  logged in.")
        self.assertEqual(c.cmd("syst"), "215 UNIX Type: L8 Version: Tolvane 20080912")
        self.assertEqual(c.cmd("TYPE I"), "200 Type set to  I.")
        self.assertEqual(c.cmd("OPTS UTF8 ON"), "502 Unknown command 'UTF8'")
        for verb in ("USER", "TYPE", "OPTS", "CWD", "DELE", "RETR", "REST", "PORT", "EPRT", "LPRT"):
            self.assertTrue(c.cmd(verb).startswith("501 "), verb)
        for bad in ("REST -5", "REST abc", "REST 99999999999999999999", "PORT 1,2,3", "PORT 1,2,3,4,300,1",
                    "EPRT |9|x|1|", "EPRT |1|127.0.0.1|70000|", "LPRT 4,4,1,2,3,4,2,1"):
            self.assertTrue(c.cmd(bad).startswith("501 "), bad)
        # An over-long line is answered and dropped; the connection goes on.
        c.send(b"NOOP " + b"x" * 100000 + b"\r\n")
        self.assertTrue(c.line().startswith("500 "))
        self.assertEqual(c.cmd("NOOP"), "200 NOOP command successful.")
        # Not UTF-8 at all: dropped without a reply.
        c.send(b"\xff\xfe\xfd\r\n")
        self.assertEqual(c.cmd("NOOP"), "200 NOOP command successful.")
        self.assertEqual(c.cmd("QUIT"), "221- Data traffic for this session was 0 bytes in 0 files")
        self.assertEqual(c.line(), "221 Thank you for using the FTP service on localhost.")
        self.assertRaises(EOFError, c.line)
        c.close()

    def test_pass_is_not_logged(self):
        c = Control()
        c.cmd("USER bob")
        c.cmd("PASS hunter2-secret")
        c.cmd("QUIT")
        c.close()
        deadline = time.monotonic() + 30
        while "PASS ****" not in HOST.log_text() and time.monotonic() < deadline:
            time.sleep(0.1)
        log = HOST.log_text()
        self.assertIn("PASS ****", log)
        self.assertNotIn("hunter2-secret", log)

    def test_paths_and_file_commands(self):
        HOST.write("Movies/clip.mp4", b"m" * 10)
        ftp = login()
        self.assertEqual(ftp.pwd(), "/")
        ftp.cwd("Movies")
        self.assertEqual(ftp.pwd(), "/Movies/")
        ftp.cwd("/")
        self.assertRaises(ftplib.error_perm, ftp.sendcmd, "CWD ..")
        self.assertEqual(ftp.pwd(), "/")
        ftp.sendcmd("CDUP")
        self.assertEqual(ftp.pwd(), "/")
        self.assertTrue(ftp.sendcmd("MKD deep/er/folder").startswith("250"))
        self.assertTrue(os.path.isdir(HOST.path("deep/er/folder")))
        with self.assertRaises(ftplib.error_perm) as e:
            ftp.sendcmd("MKD deep")
        self.assertIn("exists", str(e.exception))
        ftp.rename("Movies/clip.mp4", "deep/clip.mp4")
        self.assertTrue(os.path.exists(HOST.path("deep/clip.mp4")))
        HOST.write("other.bin", b"x")
        # A rename never replaces what is there.
        ftp.sendcmd("RNFR other.bin")
        self.assertRaises(ftplib.error_perm, ftp.sendcmd, "RNTO deep/clip.mp4")
        self.assertEqual(Path(HOST.path("deep/clip.mp4")).read_bytes(), b"m" * 10)
        self.assertRaises(ftplib.error_perm, ftp.sendcmd, "RNFR missing")
        # SIZE answers for every size (resuming clients rely on it).
        for size in (0, 10239, 10240, 3 * 1024 * 1024):
            HOST.write(f"size{size}", b"\0" * size)
            self.assertEqual(ftp.size(f"size{size}"), size)
        # A link is deleted as a link: what it points to stays.
        os.symlink(HOST.path("deep"), HOST.path("deep-link"))
        ftp.delete("deep-link")
        self.assertFalse(os.path.lexists(HOST.path("deep-link")))
        self.assertTrue(os.path.exists(HOST.path("deep/clip.mp4")))
        ftp.delete("deep")  # folders go with what they hold
        self.assertFalse(os.path.exists(HOST.path("deep")))
        self.assertRaises(ftplib.error_perm, ftp.delete, "deep")
        ftp.quit()

    def test_listing(self):
        HOST.write("list/Inbox/x", b"")
        HOST.write("list/.hidden", b"")
        HOST.write("list/rw.txt", b"abc")
        os.chmod(HOST.path("list/rw.txt"), 0o666)
        HOST.write("list/name with  blanks", b"")
        ftp = login()
        lines = []
        ftp.retrlines("LIST -la list", lines.append)
        self.assertEqual(lines[0], "total 3")
        by_name = {line.split(None, 8)[8]: line for line in lines[1:]}
        self.assertEqual(sorted(by_name), ["Inbox", "name with  blanks", "rw.txt"])  # Inbox only hides at the top
        self.assertTrue(by_name["rw.txt"].startswith("-rw-rw-rw-"))
        self.assertTrue(by_name["Inbox"].startswith("d"))
        self.assertEqual(by_name["rw.txt"].split()[4], "3")
        # The top level hides the internal folder and Inbox.
        HOST.write("Inbox/y", b"")
        top = []
        ftp.retrlines("LIST", top.append)
        names = [line.split(None, 8)[8] for line in top[1:]]
        self.assertNotIn("Inbox", names)
        self.assertNotIn(".__InternalData__", names)
        ftp.quit()

    def test_client_encoding(self):
        other = ShareHost(env={"KESTREL_SHARE_FTP_ENCODING": "CP1251"})
        try:
            name = "Папка"
            other.write("Папка/x", b"")
            other.write("smile\u263a.txt", b"")
            c = socket.create_connection(("127.0.0.1", other.ftp_port), timeout=5)
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"USER a\r\nPASS b\r\n")
            f.readline(), f.readline()
            other.write("\u263adir/x", b"")
            # A CP1251 line is understood, and so is a UTF-8 line that CP1251 cannot read.
            c.sendall(b"CWD " + name.encode("cp1251") + b"\r\n")
            self.assertTrue(f.readline().startswith(b"250"))
            c.sendall(b"CWD /\r\nCWD " + "\u263adir".encode() + b"\r\n")
            f.readline()
            self.assertTrue(f.readline().startswith(b"250"))
            c.sendall(b"CWD /\r\nPASV\r\n")
            f.readline()
            reply = f.readline().decode()
            nums = reply[reply.index("(") + 1:reply.index(")")].split(",")
            d = socket.create_connection(("127.0.0.1", int(nums[4]) * 256 + int(nums[5])), timeout=5)
            c.sendall(b"LIST\r\n")
            self.assertTrue(f.readline().startswith(b"150"))
            listing = b""
            while True:
                chunk = d.recv(65536)
                if not chunk:
                    break
                listing += chunk
            self.assertTrue(f.readline().startswith(b"226"))
            self.assertIn(name.encode("cp1251"), listing)
            self.assertIn(b"smile?.txt", listing)  # a character CP1251 lacks
            c.close()
        finally:
            other.stop()


class Transfers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def local(self, name):
        return os.path.join(self.tmp.name, name)

    def test_curl_every_data_mode_both_ways(self):
        data = os.urandom(3 * 1024 * 1024 + 123)
        HOST.write("modes/src.bin", data)
        modes = {"epsv": [], "pasv": ["--disable-epsv"], "eprt": ["-P", "127.0.0.1"],
                 "port": ["-P", "127.0.0.1", "--disable-eprt"]}
        for mode, opts in modes.items():
            with self.subTest(mode=mode):
                out = self.local(mode)
                curl(*opts, "-o", out, HOST.ftp_url("modes/src.bin"))
                self.assertEqual(sha256_file(out), sha256_bytes(data))
                curl(*opts, "-T", out, HOST.ftp_url(f"modes/up-{mode}.bin"))
                self.assertEqual(sha256_file(HOST.path(f"modes/up-{mode}.bin")), sha256_bytes(data))
                listing = curl(*opts, HOST.ftp_url("modes/")).stdout.decode()
                self.assertIn(f"up-{mode}.bin", listing)

    def test_curl_resume_both_ways(self):
        data = os.urandom(5 * 1024 * 1024 + 7)
        HOST.write("resume/full.bin", data)
        out = self.local("part.bin")
        with open(out, "wb") as f:
            f.write(data[:1234567])
        curl("-C", "-", "-o", out, HOST.ftp_url("resume/full.bin"))
        self.assertEqual(sha256_file(out), sha256_bytes(data))
        # Upload resume: the server holds the first part, curl sends the rest.
        HOST.write("resume/up.bin", data[:2000000])
        src = self.local("src.bin")
        with open(src, "wb") as f:
            f.write(data)
        curl("-C", "-", "-T", src, HOST.ftp_url("resume/up.bin"))
        self.assertEqual(sha256_file(HOST.path("resume/up.bin")), sha256_bytes(data))

    def test_lftp_killed_mid_download_then_continued(self):
        data = os.urandom(4 * 1024 * 1024)
        HOST.write("lftp-c.bin", data)
        out = self.local("lftp-c.bin")
        cmd = ["lftp", "-u", "user,pass", "-p", str(HOST.ftp_port)]
        slow = subprocess.Popen(cmd + ["-e", f"set net:limit-rate 500000; get lftp-c.bin -o {out}; bye", "127.0.0.1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline and (not os.path.exists(out) or os.path.getsize(out) < 300000):
            time.sleep(0.1)
        slow.kill()
        slow.wait()
        self.assertLess(os.path.getsize(out), len(data))
        log_before = len(HOST.log_text())
        r = subprocess.run(cmd + ["-e", f"get -c lftp-c.bin -o {out}; bye", "127.0.0.1"], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(sha256_file(out), sha256_bytes(data))
        self.assertRegex(HOST.log_text()[log_before:], r"<REST [1-9]")  # it continued rather than starting over

    def test_ftplib_restarts(self):
        data = os.urandom(1024 * 1024)
        ftp = login()
        ftp.cwd("/")
        # REST before STOR continues at the offset and keeps what lies before it.
        HOST.write("rest.bin", data[:300000] + b"garbage-that-must-go")
        ftp.storbinary("STOR rest.bin", io.BytesIO(data[300000:]), rest=300000)
        self.assertEqual(sha256_file(HOST.path("rest.bin")), sha256_bytes(data))
        # A restart beyond the end is refused rather than leaving a hole.
        with self.assertRaises(ftplib.error_perm):
            ftp.storbinary("STOR rest.bin", io.BytesIO(b"x"), rest=len(data) + 10)
        self.assertEqual(sha256_file(HOST.path("rest.bin")), sha256_bytes(data))
        got = io.BytesIO()
        ftp.retrbinary("RETR rest.bin", got.write, rest=1000)
        self.assertEqual(got.getvalue(), data[1000:])
        # The offset served one download only.
        got = io.BytesIO()
        ftp.retrbinary("RETR rest.bin", got.write)
        self.assertEqual(got.getvalue(), data)
        # Active mode, an empty file and APPE.
        ftp.set_pasv(False)
        ftp.storbinary("STOR empty.bin", io.BytesIO(b""))
        got = io.BytesIO()
        ftp.retrbinary("RETR empty.bin", got.write)
        self.assertEqual(got.getvalue(), b"")
        ftp.storbinary("APPE empty.bin", io.BytesIO(b"tail"))
        self.assertEqual(Path(HOST.path("empty.bin")).read_bytes(), b"tail")
        self.assertRaises(ftplib.error_perm, ftp.storbinary, "APPE nothing-here.bin", io.BytesIO(b"x"))
        self.assertRaises(ftplib.error_perm, ftp.retrbinary, "RETR /", got.write)
        ftp.quit()

    def test_client_dropping_download_link(self):
        HOST.write("drop.bin", os.urandom(8 * 1024 * 1024))
        ftp = login()
        conn = ftp.transfercmd("RETR drop.bin", rest=100)
        conn.recv(1000)
        conn.close()
        self.assertTrue(ftp.voidresp().startswith("226"))
        got = io.BytesIO()
        ftp.retrbinary("RETR drop.bin", got.write)  # starts from 0 again
        self.assertEqual(len(got.getvalue()), 8 * 1024 * 1024)
        ftp.quit()

    def test_lftp_mirror_round_trip(self):
        src = self.local("tree")
        files = {"plain.txt": b"plain", "with blanks/inner file.bin": os.urandom(70000),
                 "ünïcødé/ñame.txt": "utf8".encode(), "-leading dash.txt": b"dash", "empty/empty.bin": b"",
                 "a/b/c/deep.bin": os.urandom(5 * 1024 * 1024)}
        for rel, data in files.items():
            p = os.path.join(src, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
        for passive in ("on", "off"):
            with self.subTest(passive=passive):
                remote = f"mirror-{passive}"
                back = self.local(f"back-{passive}")
                script = (f"set ftp:passive-mode {passive}; set net:max-retries 1; set net:timeout 20; "
                          f"mkdir -p {remote}; mirror -R {src} {remote}; mirror {remote} {back}; bye")
                r = subprocess.run(["lftp", "-u", "user,pass", "-p", str(HOST.ftp_port), "-e", script, "127.0.0.1"],
                                   capture_output=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                for rel, data in files.items():
                    self.assertEqual(sha256_file(HOST.path(remote, rel)), sha256_bytes(data), rel)
                    self.assertEqual(sha256_file(os.path.join(back, rel)), sha256_bytes(data), rel)

    def test_write_failure_is_not_success(self):
        limited = ShareHost(fsize_limit=1000000)
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", limited.ftp_port, timeout=10)
            ftp.login("a", "b")
            ftp.voidcmd("TYPE I")

            def failing_upload(name):
                # By hand rather than storbinary: whatever the data link does under the client (taken and dropped
                # by the server, or broken), the control reply is what counts. 16 MiB is more than the socket
                # buffers take.
                data = ftp.transfercmd("STOR " + name)
                try:
                    chunk = os.urandom(65536)
                    for _ in range(256):
                        data.sendall(chunk)
                except OSError:
                    pass
                finally:
                    data.close()
                with self.assertRaises(ftplib.error_temp) as failed:
                    ftp.voidresp()
                self.assertTrue(str(failed.exception).startswith("451 "), failed.exception)

            failing_upload("big.bin")
            # Over an existing file: the failed upload leaves it as it was.
            kept = limited.write("kept.bin", b"kept" * 1000)
            failing_upload("kept.bin")
            self.assertEqual(Path(kept).read_bytes(), b"kept" * 1000)
            self.assertEqual(sorted(n for n in os.listdir(limited.docs) if n.startswith(".kept")), [])
            ftp.quit()
        finally:
            limited.stop()

    def test_sparse_file_over_4gib(self):
        size = 5 * 1024 ** 3 + 12345
        big = HOST.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(size)
            f.seek(size - 10)
            f.write(b"0123456789")
        ftp = login()
        self.assertEqual(ftp.size("big.bin"), size)
        lines = []
        ftp.retrlines("LIST", lines.append)
        self.assertTrue(any(line.split()[4] == str(size) and line.endswith(" big.bin") for line in lines[1:]))
        got = io.BytesIO()
        ftp.retrbinary("RETR big.bin", got.write, rest=size - 100)
        self.assertEqual(got.getvalue(), b"\0" * 90 + b"0123456789")
        # Writing past 4 GiB: a restarted upload into the sparse file's tail.
        ftp.storbinary("STOR big.bin", io.BytesIO(b"T" * 4096), rest=size - 4096)
        self.assertEqual(os.path.getsize(big), size)
        with open(big, "rb") as f:
            f.seek(size - 4097)
            self.assertEqual(f.read(), b"\0" + b"T" * 4096)
        # The whole file goes through a download (only its length is checked).
        r = curl("-o", "/dev/null", "-w", "%{size_download}", HOST.ftp_url("big.bin"))
        self.assertEqual(int(r.stdout), size)
        if os.environ.get("KESTREL_SHARE_LARGE_UPLOAD") == "1":
            # Opt-in: a full upload writes more than 4 GiB to disk.
            r = subprocess.run(f"head -c {size} /dev/zero | curl -sS -T - {HOST.ftp_url('big-up.bin')}",
                               shell=True, capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(os.path.getsize(HOST.path("big-up.bin")), size)
            os.unlink(HOST.path("big-up.bin"))
        ftp.quit()
        os.unlink(big)


class Hostile(unittest.TestCase):
    def test_paths_never_leave_the_share(self):
        HOST.write("ok.txt", b"ok")
        HOST.write("locked/inner.txt", b"locked")
        lock_folder(HOST, HOST.path("locked"))
        os.symlink(HOST.outside, HOST.path("escape"))
        os.symlink("/etc", HOST.path("etc-link"))
        c = Control()
        c.cmd("USER x")
        c.cmd("PASS y")
        probes = ["RETR ../outside/secret.txt", "RETR /../outside/secret.txt", "RETR ../../../../etc/hostname",
                  "RETR escape/secret.txt", "RETR etc-link/hostname", "RETR .__InternalData__/auth.plist",
                  "RETR /.__InternalData__/auth.plist", "RETR locked/inner.txt", "SIZE ../outside/secret.txt",
                  "CWD ..", "CWD /..", "CWD escape", "CWD .__InternalData__", "CWD locked", "CWD /etc",
                  "DELE /", "DELE ..", "DELE ../outside/secret.txt", "DELE escape/secret.txt",
                  "DELE .__InternalData__", "DELE locked", "MKD ../outside/new", "MKD locked/new",
                  "RNFR ../outside/secret.txt", "RNFR locked", "STOR ../evil", "STOR escape/evil",
                  "STOR .__InternalData__/settings.dat", "STOR locked/evil", "APPE ../outside/secret.txt"]
        c.cmd("TYPE I")
        for probe in probes:
            if probe.split()[0] in ("STOR", "APPE", "RETR"):
                c.cmd("PASV")
            reply = c.cmd(probe)
            self.assertTrue(reply.startswith("55"), f"{probe}: {reply}")
        c.cmd("RNFR ok.txt")
        for target in ("RNTO ../outside/moved", "RNTO .__InternalData__/x", "RNTO locked/x"):
            self.assertTrue(c.cmd(target).startswith("550"), target)
        self.assertEqual(sorted(os.listdir(HOST.outside)), ["secret.txt"])
        self.assertEqual(Path(HOST.outside, "secret.txt").read_text(), "outside")
        self.assertEqual(os.listdir(HOST.path(".__InternalData__")).count("settings.dat"), 0)
        self.assertTrue(os.path.exists(HOST.path("ok.txt")))
        self.assertTrue(os.path.exists(HOST.path("locked/inner.txt")))
        # The locked folder is not listed either.
        c.cmd("PASV")
        c.close()
        ftp = login()
        names = ftp.nlst()
        self.assertFalse(any(n.endswith(" locked") for n in names))
        ftp.quit()
        os.unlink(HOST.path("escape"))
        os.unlink(HOST.path("etc-link"))

    def test_active_link_goes_only_to_the_control_peer(self):
        HOST.write("port.txt", b"to the peer")
        for command in ("PORT 10,0,0,5,{hi},{lo}", "EPRT |1|127.0.0.2|{port}|",
                        "LPRT 4,4,10,0,0,5,2,{hi},{lo}"):
            with self.subTest(command=command):
                listener = socket.socket()
                listener.bind(("127.0.0.1", 0))
                listener.listen(1)
                listener.settimeout(5)
                port = listener.getsockname()[1]
                c = Control()
                c.cmd("USER x")
                c.cmd("PASS y")
                self.assertTrue(c.cmd(command.format(hi=port >> 8, lo=port & 255, port=port)).startswith("200"))
                self.assertTrue(c.cmd("RETR port.txt").startswith("150"))
                data_conn, peer = listener.accept()
                self.assertEqual(peer[0], "127.0.0.1")
                got = b""
                while True:
                    chunk = data_conn.recv(4096)
                    if not chunk:
                        break
                    got += chunk
                self.assertEqual(got, b"to the peer")
                self.assertTrue(c.line().startswith("226"))
                data_conn.close()
                listener.close()
                c.close()
        # Nothing listens at the peer's port: the transfer is refused, not announced.
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        port = free.getsockname()[1]
        free.close()
        c = Control()
        c.cmd("USER x")
        c.cmd("PASS y")
        self.assertTrue(c.cmd(f"EPRT |1|127.0.0.1|{port}|").startswith("200"))
        # The server's connect went out before its reply; once the refusal has taken the socket off the machine's
        # table the error waits on it, and the server takes it in no later than the NOOP that comes after.
        self.assertTrue(wait_until(lambda: not sockets_to(port)), sockets_to(port))
        self.assertEqual(c.cmd("NOOP"), "200 NOOP command successful.")
        self.assertTrue(c.cmd("LIST").startswith("425"))
        self.assertEqual(c.cmd("NOOP"), "200 NOOP command successful.")
        c.close()

    def test_passive_link_refuses_other_peers(self):
        HOST.write("theft.txt", b"only for the client")
        c = Control()
        c.cmd("USER x")
        c.cmd("PASS y")
        reply = c.cmd("EPSV")
        port = int(reply.split("|||")[1].split("|")[0])
        thief = socket.socket()
        thief.bind(("127.0.0.2", 0))
        thief.settimeout(5)
        thief.connect(("127.0.0.1", port))
        self.assertTrue(c.cmd("RETR theft.txt").startswith("150"))
        self.assertIn(thief.recv(100), (b"",))  # closed without a byte
        thief.close()
        real = socket.create_connection(("127.0.0.1", port), timeout=5)
        got = b""
        while True:
            chunk = real.recv(4096)
            if not chunk:
                break
            got += chunk
        self.assertEqual(got, b"only for the client")
        self.assertTrue(c.line().startswith("226"))
        c.close()


class Locks(unittest.TestCase):
    def test_a_folder_holding_a_locked_one_neither_moves_nor_goes(self):
        HOST.write("Parent/Sub/.Kids/cartoon.mp4", b"locked")
        HOST.write("Parent/free.txt", b"free")
        HOST.write("Later/Inner/x.txt", b"x")
        ftp = login()
        # A rename begun before the lock does not go through after it.
        ftp.sendcmd("RNFR Later")
        lock_folder(HOST, HOST.path("Parent/Sub/.Kids"))
        lock_folder(HOST, HOST.path("Later/Inner"))
        self.assertRaises(ftplib.error_perm, ftp.sendcmd, "RNTO Moved")
        for command in ("RNFR Parent", "RNFR /Parent/Sub", "RNFR Parent/Sub/.Kids", "RNFR Parent/Sub/Kids",
                        "DELE Parent", "DELE /Parent/Sub", "DELE Later", "RMD Parent", "RMD Parent/Sub"):
            with self.subTest(command=command):
                self.assertRaises(ftplib.error_perm, ftp.sendcmd, command)
        # What no lock covers still moves and goes.
        ftp.rename("Parent/free.txt", "free-moved.txt")
        ftp.delete("free-moved.txt")
        self.assertEqual(Path(HOST.path("Parent/Sub/.Kids/cartoon.mp4")).read_bytes(), b"locked")
        self.assertEqual(Path(HOST.path("Later/Inner/x.txt")).read_bytes(), b"x")
        self.assertEqual(sorted(os.listdir(HOST.path("Parent"))), ["Sub"])
        ftp.quit()


class ReplacingUploads(unittest.TestCase):
    """STOR over an existing file: the old bytes stay until the new ones have all arrived."""
    OLD = b"old contents\n" * 5000

    def setUp(self):
        self.path = HOST.write("replace/target.bin", self.OLD)
        os.chmod(self.path, 0o640)

    def leftovers(self):
        return [n for n in os.listdir(HOST.path("replace")) if n != "target.bin"]

    def start_stor(self):
        c = Control()
        c.cmd("USER a")
        c.cmd("PASS b")
        reply = c.cmd("EPSV")
        d = socket.create_connection(("127.0.0.1", int(reply.split("|||")[1].split("|")[0])), timeout=5)
        self.assertTrue(c.cmd("STOR replace/target.bin").startswith("150"))
        d.sendall(b"N" * 300000)
        return c, d

    def test_unfinished_uploads_leave_the_old_file(self):
        def reset(c, d):
            d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            d.close()
            return [c.line()]

        def abort(c, d):
            c.send(b"\xff\xf4\xff\xf2ABOR\r\n")  # as clients send it, behind Telnet IP and DM
            replies = [c.line(), c.line()]
            d.close()
            return replies

        def control_gone(c, d):
            c.close()
            d.close()
            return []

        for name, end, replies in (("reset", reset, ["426"]), ("ABOR", abort, ["426", "226"]),
                                   ("control connection gone", control_gone, [])):
            with self.subTest(name):
                c, d = self.start_stor()
                if name == "reset":
                    # Meanwhile the old file is whole for everybody else, and the new bytes are nowhere to see.
                    ftp = login()
                    got = io.BytesIO()
                    ftp.retrbinary("RETR replace/target.bin", got.write)
                    self.assertEqual(got.getvalue(), self.OLD)
                    self.assertEqual([n.split(None, 8)[-1] for n in ftp.nlst("replace")[1:]], ["target.bin"])
                    ftp.quit()
                self.assertEqual([r[:3] for r in end(c, d)], replies)
                self.assertTrue(wait_until(lambda: self.leftovers() == []), self.leftovers())
                self.assertEqual(Path(self.path).read_bytes(), self.OLD)
                c.close()

    def test_finished_upload_takes_the_place_of_the_file(self):
        new = os.urandom(700000)
        ftp = login()
        ftp.storbinary("STOR replace/target.bin", io.BytesIO(new))
        self.assertEqual(Path(self.path).read_bytes(), new)
        self.assertEqual(os.stat(self.path).st_mode & 0o777, 0o640)
        self.assertEqual(self.leftovers(), [])
        # An empty upload is a finished one too.
        ftp.storbinary("STOR replace/target.bin", io.BytesIO(b""))
        self.assertEqual(os.path.getsize(self.path), 0)
        ftp.quit()


class Crowds(unittest.TestCase):
    def answers(self, sockets):
        """The first line each connection got: its greeting or its refusal (none may be left waiting)."""
        return [s.makefile("rb").readline()[:3] for s in sockets]

    def served(self, host):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", host.ftp_port, timeout=10)
        ftp.login("a", "b")
        self.assertTrue(any(n.endswith(" f.bin") for n in ftp.nlst()))
        got = io.BytesIO()
        ftp.retrbinary("RETR f.bin", got.write)
        self.assertEqual(got.getvalue(), b"payload")
        ftp.quit()
        self.assertEqual(curl(host.url("f.bin")).stdout, b"payload")

    def test_an_idle_crowd_from_one_address_leaves_room_for_the_rest(self):
        host = ShareHost(nofile_limit=256)
        try:
            host.write("f.bin", b"payload")
            crowd = [connect_from("127.0.0.2", host.ftp_port) for _ in range(400)]
            answers = self.answers(crowd)
            self.assertEqual(set(answers), {b"220", b"421"})
            self.served(host)
            for s in crowd:
                s.close()
        finally:
            host.stop()

    def test_out_of_descriptors_refuses_at_once_and_serves_again(self):
        host = ShareHost(nofile_limit=40)
        try:
            host.write("f.bin", b"payload")
            baseline = host.fd_count()
            # Each from an address of its own, so that no cap stops them before the descriptors run out.
            crowd = [connect_from("127.0.1.%d" % (i + 1), host.ftp_port) for i in range(60)]
            answers = self.answers(crowd)
            self.assertEqual(set(answers), {b"220", b"421"})
            # The servers are sized by the descriptors, so the web share may still have one to serve with; either
            # way it answers at once.
            web = connect_from("127.0.2.1", host.http_port)
            web.sendall(b"GET /f.bin HTTP/1.1\r\n\r\n")
            self.assertTrue(web.recv(100).startswith((b"HTTP/1.1 503", b"HTTP/1.1 200")))
            web.close()
            for s in crowd:
                s.close()
            host.wait_fds(baseline)
            self.served(host)
        finally:
            host.stop()


class Load(unittest.TestCase):
    def test_twenty_clients_at_once(self):
        errors = []

        def client(i):
            try:
                data = os.urandom(300000 + i)
                ftp = login(timeout=30)
                ftp.storbinary(f"STOR load-{i}.bin", io.BytesIO(data))
                got = io.BytesIO()
                ftp.retrbinary(f"RETR load-{i}.bin", got.write)
                if got.getvalue() != data:
                    errors.append(f"client {i}: bytes differ")
                ftp.quit()
            except Exception as e:  # noqa: BLE001
                errors.append(f"client {i}: {e!r}")

        threads = [threading.Thread(target=client, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])

    def test_vanishing_clients_leave_nothing_behind(self):
        HOST.write("vanish.bin", os.urandom(16 * 1024 * 1024))
        # The baseline once earlier tests' connections have ended.
        baseline = HOST.wait_idle()
        for i in range(200):
            c = socket.create_connection(("127.0.0.1", HOST.ftp_port), timeout=5)
            f = c.makefile("rb")
            f.readline()
            c.sendall(b"USER a\r\nPASS b\r\nEPSV\r\n")
            f.readline(), f.readline()
            reply = f.readline().decode()
            port = int(reply.split("|||")[1].split("|")[0])
            d = socket.create_connection(("127.0.0.1", port), timeout=5)
            if i % 2:
                c.sendall(b"RETR vanish.bin\r\n")
                f.readline()
                d.recv(65536)
            else:
                c.sendall(b"STOR vanish-up.bin\r\n")
                f.readline()
                d.sendall(b"partial")
            # Gone without QUIT, in the middle of the transfer.
            d.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            f.close()
            d.close()
            c.close()
        count = HOST.wait_fds(baseline)
        self.assertLessEqual(count, baseline, os.listdir(f"/proc/{HOST.proc.pid}/fd"))
        # And the server still serves.
        ftp = login()
        self.assertEqual(ftp.size("vanish.bin"), 16 * 1024 * 1024)
        ftp.quit()


if __name__ == "__main__":
    unittest.main(verbosity=2)
