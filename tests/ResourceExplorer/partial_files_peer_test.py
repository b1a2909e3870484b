#!/usr/bin/env python3
"""Partial files of downloads against real peers: slowed vsftpd and nginx on loopback, the download runner through
tests/tools/ex-get into a Documents folder that Kestrel's own FTP share (tests/tools/share-host) serves to the LAN.

- A peer that stores "NAME.downloading" through the share while a job runs gets nothing into the job: the finished
  file holds the server's bytes (FTP and HTTP).
- Two jobs for one file at once never write into one partial file: one completes with the server's bytes, the other
  fails, and no second copy appears.
- A name of 250 bytes downloads.
- A partial file an earlier version left beside its target is never taken over, even with what a download keeps
  with it: a peer may have written into it through the share (REST + STOR keep the file and its attribute). The job
  fetches the whole file and leaves the old one as it was."""
import ftplib
import hashlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../peers"))
sys.path.insert(0, os.path.join(HERE, "../support"))
sys.path.insert(0, os.path.join(HERE, "../sharing"))
import peers  # noqa: E402
from partials import partial_files, partial_path  # noqa: E402
from sharehost import ShareHost  # noqa: E402

BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(HERE, "../../build"))
EX_GET = os.path.join(os.environ.get("KESTREL_TOOLS_DIR", os.path.join(BUILD, "tests/tools")), "ex-get")
SIZE = 3 << 20  # about twelve seconds at the servers' slowed rate
PEER_BYTES = b"p" * 2500
LONG = "L" * 246 + ".bin"  # 250 bytes: with ".downloading" beyond a file name's 255


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_for(cond, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


@unittest.skipUnless(os.geteuid() == 0, "the servers need root")
class PartialFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = peers.Peers(["vsftpd_slow", "nginx"])
        cls.p.start()
        cls.data = os.urandom(SIZE)
        for name in ("a.bin", LONG):
            path = os.path.join(cls.p.data, name)
            with open(path, "wb") as f:
                f.write(cls.data)
            os.chmod(path, 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def setUp(self):
        self.share = ShareHost()
        self.addCleanup(self.share.stop)
        self.docs = self.share.docs
        self.env = dict(os.environ, KESTREL_DOCUMENTS=self.docs)

    def url(self, kind, name="a.bin"):
        if kind == "ftp":
            return "ftp://%s127.0.0.1:%d/%s" % (self.p.credentials()[:-1] + "@", self.p.ports["vsftpd_slow"], name)
        return "http://127.0.0.1:%d/slow/%s" % (self.p.ports["nginx"], name)

    def get(self, kind, name="a.bin"):
        proc = subprocess.Popen([EX_GET, self.url(kind, name), self.docs], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=self.env)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def partial(self, kind, name="a.bin"):
        return partial_path(self.docs, self.url(kind, name), os.path.join(self.docs, name))

    def wait_partial(self, kind, size, name="a.bin"):
        """Until the running job holds `size` bytes (wherever it keeps them)."""
        paths = (self.partial(kind, name), os.path.join(self.docs, name + ".downloading"))
        grown = lambda: any(os.path.exists(p) and os.path.getsize(p) >= size for p in paths)  # noqa: E731
        self.assertTrue(wait_for(grown, 30), os.listdir(self.docs))

    def visible(self):
        return sorted(n for n in os.listdir(self.docs) if not n.startswith("."))

    def test_a_peer_storing_the_partial_name_gets_nothing_in(self):
        for kind in ("ftp", "http"):
            with self.subTest(kind=kind):
                job = self.get(kind)
                self.wait_partial(kind, 300000)
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", self.share.ftp_port, timeout=10)
                ftp.login("peer", "peer")
                ftp.storbinary("STOR a.bin.downloading", io.BytesIO(PEER_BYTES))
                ftp.quit()
                out = job.communicate(timeout=120)[0]
                self.assertEqual(job.returncode, 0, out)
                self.assertIn("complete %d" % SIZE, out)
                self.assertEqual(sha(read(os.path.join(self.docs, "a.bin"))), sha(self.data))
                # The peer's upload is its own file; nothing took it for the download.
                self.assertEqual(read(os.path.join(self.docs, "a.bin.downloading")), PEER_BYTES)
                self.assertEqual(self.visible(), ["a.bin", "a.bin.downloading"])
                self.assertFalse(os.path.exists(self.partial(kind)))
                for n in self.visible():
                    os.unlink(os.path.join(self.docs, n))

    def test_two_jobs_for_one_file_never_share_a_partial(self):
        for kind in ("ftp", "http"):
            with self.subTest(kind=kind):
                first = self.get(kind)
                self.wait_partial(kind, SIZE // 16)  # well under way
                second = self.get(kind)
                outs = [first.communicate(timeout=120)[0], second.communicate(timeout=120)[0]]
                done = [o for o in outs if "complete %d" % SIZE in o]
                self.assertEqual(len(done), 1, outs)
                self.assertEqual(sorted(p.returncode != 0 for p in (first, second)), [False, True], outs)
                self.assertEqual(self.visible(), ["a.bin"])
                self.assertEqual(sha(read(os.path.join(self.docs, "a.bin"))), sha(self.data))
                os.unlink(os.path.join(self.docs, "a.bin"))

    def test_a_name_of_250_bytes_downloads(self):
        for kind in ("ftp", "http"):
            with self.subTest(kind=kind):
                job = self.get(kind, LONG)
                out = job.communicate(timeout=120)[0]
                self.assertEqual(job.returncode, 0, out)
                self.assertEqual(sha(read(os.path.join(self.docs, LONG))), sha(self.data))
                os.unlink(os.path.join(self.docs, LONG))

    def test_a_partial_file_of_an_earlier_version_is_never_adopted(self):
        for kind, log, resumed in (("ftp", "vsftpd_slow.xfer", "REST "), ("http", "nginx.access.log", '"bytes=')):
            for altered in (True, False):
                with self.subTest(kind=kind, altered=altered):
                    for n in self.visible():  # what an earlier case left when it failed
                        os.unlink(os.path.join(self.docs, n))
                    # A job cut off mid-way; its partial file goes beside the target, where an earlier version kept
                    # it, with what the download kept with it.
                    job = self.get(kind)
                    self.wait_partial(kind, 300000)
                    job.send_signal(signal.SIGKILL)
                    job.wait()
                    legacy = os.path.join(self.docs, "a.bin.downloading")
                    os.rename(self.partial(kind), legacy)
                    cut = os.path.getsize(legacy)
                    try:
                        self.assertTrue(os.getxattr(legacy, "user.kestrel.validator"))
                    except OSError:
                        self.skipTest("no user attributes on this file system")
                    if altered:
                        # A peer writes its own bytes into it in place through the FTP share (REST + STOR keep the
                        # file and its attribute).
                        ftp = ftplib.FTP()
                        ftp.connect("127.0.0.1", self.share.ftp_port, timeout=10)
                        ftp.login("peer", "peer")
                        ftp.storbinary("STOR a.bin.downloading", io.BytesIO(PEER_BYTES[:1000]), rest=cut - 1000)
                        ftp.quit()
                        self.assertTrue(os.getxattr(legacy, "user.kestrel.validator"))
                    left = read(legacy)
                    seen = os.path.getsize(os.path.join(self.p.dir, log))
                    job = self.get(kind)
                    out = job.communicate(timeout=120)[0]
                    self.assertEqual(job.returncode, 0, out)
                    self.assertTrue(read(os.path.join(self.docs, "a.bin")) == self.data, "the server's bytes only")
                    with open(os.path.join(self.p.dir, log), errors="replace") as f:
                        f.seek(seen)
                        self.assertNotIn(resumed, f.read(), "fetched whole")
                    # The old file is left as it was, where the user sees it.
                    self.assertTrue(read(legacy) == left)
                    self.assertEqual(self.visible(), ["a.bin", "a.bin.downloading"])
                    for n in self.visible():
                        os.unlink(os.path.join(self.docs, n))


@unittest.skipUnless(os.geteuid() == 0, "the servers and the mount need root")
class FullDisk(unittest.TestCase):
    """Documents on a 4 MiB tmpfs: a 12 MB download fails for lack of space and leaves no partial file behind, so the
    next download has the space (FTP and HTTP)."""

    @classmethod
    def setUpClass(cls):
        cls.p = peers.Peers(["vsftpd", "nginx"])
        cls.p.start()
        cls.big, cls.small = os.urandom(12 << 20), os.urandom(1 << 20)
        for name, data in (("big.bin", cls.big), ("small.bin", cls.small)):
            path = os.path.join(cls.p.data, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)

    @classmethod
    def tearDownClass(cls):
        cls.p.stop()

    def setUp(self):
        self.docs = tempfile.mkdtemp(prefix="kestrel-full-")
        self.addCleanup(shutil.rmtree, self.docs, True)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", self.docs], capture_output=True)
        if mount.returncode != 0:
            self.skipTest("no tmpfs mount here: %s" % mount.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", self.docs])
        self.env = dict(os.environ, KESTREL_DOCUMENTS=self.docs)

    def url(self, kind, name):
        if kind == "ftp":
            return self.p.url("ftp", name)
        return "http://127.0.0.1:%d/%s" % (self.p.ports["nginx"], name)

    def test_a_download_that_fills_the_disk_leaves_nothing_behind(self):
        for kind in ("ftp", "http"):
            with self.subTest(kind=kind):
                r = subprocess.run([EX_GET, self.url(kind, "big.bin"), self.docs], capture_output=True, text=True,
                                   timeout=120, env=self.env)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("failed", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(self.docs, "big.bin")))
                self.assertEqual(partial_files(self.docs), [], "a partial file stays hidden on the full disk")
                r = subprocess.run([EX_GET, self.url(kind, "small.bin"), self.docs], capture_output=True, text=True,
                                   timeout=120, env=self.env)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertTrue(read(os.path.join(self.docs, "small.bin")) == self.small)
                os.unlink(os.path.join(self.docs, "small.bin"))

if __name__ == "__main__":
    unittest.main()
