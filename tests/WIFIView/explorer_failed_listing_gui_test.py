#!/usr/bin/env python3
"""The real kestrel program under openbox, in a fresh home with its default Documents (no KESTREL_DOCUMENTS),
browsing a real vsftpd and nginx WebDAV on loopback. A folder that cannot be listed (FTP: the user may not enter it;
WebDAV: its PROPFIND answers 503, while its files stay reachable) leaves its parent's list on screen with the error,
and the browsing stays in that parent: a file of the list on screen downloads with the parent's bytes, and a tap on
it plays it from the parent's folder URL. A folder whose listing never answers (a relay in front of each server stops
answering once the folder "stall" is asked for, tests/support/stall_proxy.py): while it is pending, the parent's rows
take no touches; the listing fails within the network time-out with the usual message, and a file of the list on
screen then downloads with the parent's bytes, not those of the pending folder's file of the same name. Screenshots:
$KESTREL_BUILD_DIR/screenshots/explorer-failed-*.png and explorer-stalled-*.png."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import peers  # noqa: E402
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402
from stall_proxy import StallProxy  # noqa: E402

FAILED = {"FTP": "The server could not be opened.", "WEBDAV": "Reading from the network failed."}


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class FailedListing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            raise unittest.SkipTest("needs xdotool and the kestrel program")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the test servers need root")
        cls.x = XServer(1024, 1100)
        cls.peers = peers.Peers(["vsftpd", "nginx"])
        cls.peers.start()
        parent = os.path.join(cls.peers.data, "flaky", "parent")
        os.makedirs(os.path.join(parent, "locked"))
        os.makedirs(os.path.join(parent, "stall"))
        ff = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi"]
        for source, path in (("testsrc=size=320x240:rate=25:duration=1", os.path.join(parent, "clip.mkv")),
                             ("testsrc2=size=320x240:rate=25:duration=1", os.path.join(parent, "locked", "clip.mkv"))):
            subprocess.run(ff + ["-i", source, "-c:v", "mpeg4", path], check=True)
        shutil.copy(os.path.join(parent, "locked", "clip.mkv"), os.path.join(parent, "stall", "clip.mkv"))
        for root, dirs, files in os.walk(cls.peers.data):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), 0o777 if n in dirs else 0o666)
        os.chmod(os.path.join(parent, "locked"), 0o700)  # the FTP user may not enter it; nginx (root) still reads it
        cls.want = sha(os.path.join(parent, "clip.mkv"))
        cls.marker = os.path.join(cls.peers.dir, "flaky-503")
        cls.stalls = {"FTP": StallProxy(cls.peers.ports["vsftpd"], b"stall"),
                      "WEBDAV": StallProxy(cls.peers.ports["nginx"], b"/parent/stall")}

    @classmethod
    def tearDownClass(cls):
        for proxy in cls.stalls.values():
            proxy.close()
        cls.peers.stop()
        cls.x.close()

    def open_parent(self, kind, port=None):
        """kestrel in a fresh home, connected to the server of `kind` (or a relay at `port`), inside flaky/parent."""
        home = tempfile.mkdtemp(prefix="kestrel-failed-listing-")
        self.addCleanup(shutil.rmtree, home, True)
        app = Kestrel(self.x, home, "pad", default_documents=True)
        self.addCleanup(app.stop)
        app.click("btnWifiView")
        app.click_settled("btnFTP" if kind == "FTP" else "btnWebDAV")
        app.wait("btnAddConnect")
        app.fill("tfAddress", "127.0.0.1")
        app.fill("tfPort", str(port or self.peers.ports["vsftpd" if kind == "FTP" else "nginx"]))
        if kind == "FTP":
            app.fill("tfUserID", self.peers.user)
            app.fill("tfPassword", self.peers.password)
        app.click_settled("btnAddConnect")
        for folder in ("flaky", "parent"):
            app.click_settled("title", folder)
        app.wait("title", "locked", timeout=60)
        return app

    def download_on_screen(self, app, shot):
        """Selects clip.mkv of the list on screen, downloads it into Documents; the parent's bytes must come."""
        app.click("title", "clip.mkv")
        app.wait("btnDownload", "1 Files")
        app.click("btnDownload")
        app.click_settled("title", "Documents")
        got = os.path.join(app.documents, "clip.mkv")
        self.assertTrue(wait_for(lambda: os.path.exists(got), 60), app.output()[-3000:])
        app.x.shot(shot)
        self.assertEqual(sha(got), self.want, "the parent's file, not the other folder's")

    def open_and_fail(self, kind):
        """kestrel inside flaky/parent after a failed attempt to open its sub-folder "locked"."""
        app = self.open_parent(kind)
        if kind == "WEBDAV":
            open(self.marker, "w").close()
        try:
            app.click_settled("title", "locked")
            self.assertTrue(wait_for(lambda: app.find(text=FAILED[kind]), 60), app.output()[-2000:])
        finally:
            if os.path.exists(self.marker):
                os.remove(self.marker)
        app.x.shot("explorer-failed-%s" % kind.lower())
        self.assertTrue(app.find("title", "clip.mkv"), "the parent's list stays on screen")
        return app

    def test_download_fetches_the_file_on_screen(self):
        for kind in ("FTP", "WEBDAV"):
            with self.subTest(kind=kind):
                app = self.open_and_fail(kind)
                app.edit_mode()
                self.download_on_screen(app, "explorer-failed-%s-download" % kind.lower())
                app.stop()

    def test_rows_wait_for_a_pending_listing_and_the_job_takes_the_folder_on_screen(self):
        for kind in ("FTP", "WEBDAV"):
            with self.subTest(kind=kind):
                proxy = self.stalls[kind]
                app = self.open_parent(kind, proxy.port)
                stalled = proxy.stalled
                app.click_settled("title", "stall")
                self.assertTrue(wait_for(lambda: proxy.stalled > stalled, 60), "no listing was asked for")
                # Pending: the parent's rows are on screen, but the handle lists another folder now.
                app.click("topButton", wait=0.3)
                app.click("title", "clip.mkv", wait=0.3)
                app.x.shot("explorer-stalled-%s-pending" % kind.lower())
                self.assertTrue(wait_for(lambda: app.find(text=FAILED[kind]), 90), app.output()[-2000:])
                app.x.shot("explorer-stalled-%s-failed" % kind.lower())
                self.assertIsNone(app.find("btnDownload", "1 Files"), "a row took a touch while the list was pending")
                self.assertTrue(app.find("title", "clip.mkv"), "the parent's list stays on screen")
                self.download_on_screen(app, "explorer-stalled-%s-download" % kind.lower())
                app.stop()

    def test_play_names_the_folder_on_screen(self):
        for kind in ("FTP", "WEBDAV"):
            with self.subTest(kind=kind):
                app = self.open_and_fail(kind)
                app.click_settled("title", "clip.mkv")
                line = wait_for(lambda: next((l for l in app.output().splitlines()
                                              if l.startswith("player: network file=clip.mkv ")), None), 60)
                self.assertTrue(line, app.output()[-2000:])
                port = self.peers.ports["vsftpd" if kind == "FTP" else "nginx"]
                scheme = "ftp" if kind == "FTP" else "http"
                self.assertEqual(line.split(" path=", 1)[1].strip(),
                                 "%s://127.0.0.1:%d/flaky/parent/" % (scheme, port))
                app.x.shot("explorer-failed-%s-play" % kind.lower())
                app.stop()


if __name__ == "__main__":
    unittest.main()
