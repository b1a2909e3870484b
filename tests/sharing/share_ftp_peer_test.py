"""The FTP share against real clients: curl in every data mode with resume both ways, Python's ftplib, lftp mirror
round trips, hostile input, data-link theft, many clients at once and clients that vanish."""
import ftplib
import io
import os
import socket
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
        time.sleep(0.3)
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
            # By hand rather than storbinary: the server drops the data link when the write fails, and the client
            # sees a reset or a broken pipe there before it reads the reply, which is what counts here. 16 MiB is
            # more than the socket buffers take, so the link does break under the client.
            data = ftp.transfercmd("STOR big.bin")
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
        c.cmd(f"EPRT |1|127.0.0.1|{port}|")
        time.sleep(0.5)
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
        # Let earlier tests' connections end, then take the baseline.
        time.sleep(1)
        baseline = HOST.wait_fds(0, timeout=2)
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
