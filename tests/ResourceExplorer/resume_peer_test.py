#!/usr/bin/env python3
"""A server killed mid-transfer and started again: the download runner (through tests/tools/ex-get) fails the first
run, keeps only its partial file, and the next run resumes at exactly that byte (FTP REST, HTTP Range) and
ends with the server's sha256. Real slowed vsftpd and nginx on loopback.

A partial file continues only the file it was begun from: a job cut off on one server, then the same name from
another server (one that names no validator, or an FTP server listing the same size and date) ends with the second
server's bytes, not the first's head spliced onto the second's tail. Honest resumes still resume: a server that
names no validator, while it states the same length; a server that answers the range with the whole file."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../peers"))
import peers  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "../support"))
from partials import partial_files, partial_path, put_partial  # noqa: E402

BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(HERE, "../../build"))
EX_GET = os.path.join(os.environ.get("KESTREL_TOOLS_DIR", os.path.join(BUILD, "tests/tools")), "ex-get")
SIZE = 3 << 19


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@unittest.skipUnless(os.geteuid() == 0, "the servers need root")
class ResumeAfterServerRestart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = peers.Peers(["vsftpd_slow", "nginx"])
        cls.p.start()
        cls.src = os.path.join(cls.p.data, "resume.bin")
        with open(cls.src, "wb") as f:
            f.write(os.urandom(SIZE))
        os.chmod(cls.src, 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def run_case(self, kind, url, log, resumed):
        dest = tempfile.mkdtemp(prefix="kestrel-resume-")
        self.addCleanup(shutil.rmtree, dest, True)
        final = os.path.join(dest, "resume.bin")
        partial = partial_path(dest, url, final)
        env = dict(os.environ, KESTREL_DOCUMENTS=dest)
        first = subprocess.Popen([EX_GET, url, dest], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 env=env)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        end = time.time() + 30
        while time.time() < end and not (os.path.exists(partial) and os.path.getsize(partial) > 300000):
            time.sleep(0.05)
        self.p.kill(kind)
        out = first.communicate(timeout=60)[0]
        self.assertNotEqual(first.returncode, 0, out)
        self.assertFalse(os.path.exists(final), "a cut transfer never becomes the finished file")
        cut = os.path.getsize(partial)
        self.assertTrue(0 < cut < SIZE, cut)

        self.p.restart(kind)
        seen = os.path.getsize(log)
        second = subprocess.run([EX_GET, url, dest], capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertEqual(sha(final), sha(self.src))
        self.assertFalse(os.path.exists(partial))
        with open(log, errors="replace") as f:
            f.seek(seen)
            self.assertRegex(f.read(), resumed % cut)

    def test_ftp(self):
        url = "ftp://%s@127.0.0.1:%d/resume.bin" % (self.p.credentials()[:-1], self.p.ports["vsftpd_slow"])
        self.run_case("vsftpd_slow", url, os.path.join(self.p.dir, "vsftpd_slow.xfer"), r"REST %d\b")

    def test_http(self):
        url = "http://127.0.0.1:%d/slow/resume.bin" % self.p.ports["nginx"]
        self.run_case("nginx", url, os.path.join(self.p.dir, "nginx.access.log"), r'"bytes=%d-" 206')


def read(path):
    with open(path, "rb") as f:
        return f.read()


def http_server(folder, *args):
    """tests/peers/http_server.py on `folder`: a server that names no validator. Returns (process, port)."""
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "../peers/http_server.py"), folder] + list(args),
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
    port = int(proc.stdout.readline())
    return proc, port


@unittest.skipUnless(os.geteuid() == 0, "the servers need root")
class ResumeOnlyTheSameFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = peers.Peers(["vsftpd_slow", "nginx"])  # server A: validators (ETag; the listing's size and date)
        cls.a.start()
        cls.b = peers.Peers(["vsftpd"])  # server B over FTP
        cls.b.start()
        cls.data_a, cls.data_b = os.urandom(SIZE), os.urandom(SIZE)
        for folder, data in ((cls.a.data, cls.data_a), (cls.b.data, cls.data_b)):
            path = os.path.join(folder, "v.bin")
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        # The same size and date in both listings: nothing in them tells the two files apart.
        st = os.stat(os.path.join(cls.a.data, "v.bin"))
        os.utime(os.path.join(cls.b.data, "v.bin"), (st.st_atime, st.st_mtime))
        cls.log = os.path.join(cls.a.dir, "noval.log")
        cls.servers = []
        for args in ((cls.b.data,), (cls.a.data, "--rate", str(peers.SLOW_RATE), "--log", cls.log),
                     (cls.a.data, "--no-range", "--log", cls.log)):
            cls.servers.append(http_server(*args))
        cls.noval_b, cls.noval_slow, cls.whole = (port for _, port in cls.servers)

    @classmethod
    def tearDownClass(cls):
        for proc, _ in cls.servers:
            proc.kill()
            proc.wait()
        cls.b.stop()
        cls.a.stop()

    def setUp(self):
        self.docs = tempfile.mkdtemp(prefix="kestrel-source-")
        self.addCleanup(shutil.rmtree, self.docs, True)
        self.env = dict(os.environ, KESTREL_DOCUMENTS=self.docs)
        self.final = os.path.join(self.docs, "v.bin")

    def url(self, kind):
        return {
            "ftp A": lambda: "ftp://%s127.0.0.1:%d/v.bin" % (self.a.credentials(), self.a.ports["vsftpd_slow"]),
            "http A": lambda: "http://127.0.0.1:%d/slow/v.bin" % self.a.ports["nginx"],
            "ftp B": lambda: "ftp://%s127.0.0.1:%d/v.bin" % (self.b.credentials(), self.b.ports["vsftpd"]),
            "http B": lambda: "http://127.0.0.1:%d/v.bin" % self.noval_b,
            "slow": lambda: "http://127.0.0.1:%d/v.bin" % self.noval_slow,
            "whole": lambda: "http://127.0.0.1:%d/v.bin" % self.whole,
        }[kind]()

    def get(self, kind):
        return subprocess.run([EX_GET, self.url(kind), self.docs], capture_output=True, text=True, timeout=120,
                              env=self.env)

    def cut_off(self, kind):
        """A job of `kind` killed once its partial file holds 300000 bytes; the partial file's path and size."""
        job = subprocess.Popen([EX_GET, self.url(kind), self.docs], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=self.env)
        self.addCleanup(lambda: job.poll() is None and job.kill())
        folder = os.path.join(self.docs, ".__InternalData__", "downloading")
        size = lambda n: os.path.getsize(os.path.join(folder, n))  # noqa: E731
        end = time.time() + 30
        while time.time() < end and not any(size(n) >= 300000 for n in partial_files(self.docs)):
            time.sleep(0.02)
        job.send_signal(signal.SIGKILL)
        job.wait()
        grown = [n for n in partial_files(self.docs) if size(n) >= 300000]
        self.assertEqual(len(grown), 1, partial_files(self.docs))
        partial = os.path.join(folder, grown[0])
        return partial, os.path.getsize(partial)

    def log_since(self, seen):
        with open(self.log, errors="replace") as f:
            f.seek(seen)
            return f.read()

    def log_size(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def test_another_servers_file_of_the_same_name_is_fetched_whole(self):
        for first in ("ftp A", "http A"):
            for second in ("http B", "ftp B"):
                with self.subTest(first=first, second=second):
                    shutil.rmtree(self.docs)
                    os.mkdir(self.docs)
                    partial, cut = self.cut_off(first)
                    self.assertLess(cut, SIZE)
                    r = self.get(second)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertIn("complete %d" % SIZE, r.stdout)
                    self.assertTrue(read(self.final) == self.data_b, "B's file, not A's head on B's tail")
                    # A's partial file is still A's, for A's job to resume.
                    self.assertEqual(os.path.getsize(partial), cut)
                    os.unlink(self.final)
                    os.unlink(partial)

    def test_a_server_without_validators_resumes_while_its_length_holds(self):
        # Cut off, then resumed at that byte.
        partial, cut = self.cut_off("slow")
        seen = self.log_size()
        r = self.get("slow")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(read(self.final) == self.data_a)
        self.assertIn('GET /v.bin "bytes=%d-" 206' % cut, self.log_since(seen))
        os.unlink(self.final)

        # Fetched whole: (what the partial file says it was fetched at, server)
        cases = [
            ("length %d" % (SIZE + 1), "slow"),  # the file's length changed: another file
            (None, "slow"),  # of unknown origin
            ("length %d" % SIZE, "whole"),  # the server answers the range with the whole file
        ]
        for record, kind in cases:
            with self.subTest(record=record, kind=kind):
                put_partial(self.docs, self.url(kind), self.final, b"z" * 100000, record)
                seen = self.log_size()
                r = self.get(kind)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertTrue(read(self.final) == self.data_a, "the server's bytes only")
                self.assertRegex(self.log_since(seen), r'GET /v.bin "[^"]*" 200')
                os.unlink(self.final)


if __name__ == "__main__":
    unittest.main()
