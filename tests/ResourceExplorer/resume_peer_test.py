#!/usr/bin/env python3
"""A server killed mid-transfer and started again: the download runner (through tests/tools/ex-get) fails the first
run, keeps only its partial file, and the next run resumes at exactly that byte (FTP REST, HTTP Range) and
ends with the server's sha256. Real slowed vsftpd and nginx on loopback."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../peers"))
import peers  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "../support"))
from partials import partial_path  # noqa: E402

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
        partial = partial_path(dest, final)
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


if __name__ == "__main__":
    unittest.main()
