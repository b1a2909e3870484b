#!/usr/bin/env python3
"""Opens that could wait for ever, in the real `kestrel` (a fresh home, its default Documents, under openbox), the
source handed over on its command line:

- paths that are no regular file: a FIFO without a writer, a folder, a character device like /dev/zero and a Unix
  socket. Each is answered at once with the failed-open message, the player screen goes, and Ctrl+Q quits;
- an FTP server that accepts the connection and then says nothing (vsftpd stopped with SIGSTOP): the open waits, and
  Ctrl+Q still quits.
No open may keep the window waiting for a writer or a server that never comes. Screenshots:
<build>/screenshots/unplayable-paths/."""
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import peers  # noqa: E402
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402

CANNOT_PLAY = "This file cannot be played."
GUARD = 60  # seconds: an upper bound for a loaded machine, never a pace


class SpecialFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            raise unittest.SkipTest("needs xdotool and the kestrel program")
        cls.x = XServer(1024, 768)
        cls.dir = tempfile.mkdtemp(prefix="kestrel-unplayable-")
        cls.homes = []

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
        for h in cls.homes:
            shutil.rmtree(h, ignore_errors=True)

    def make(self, kind):
        """A path of that kind, named like a movie."""
        path = os.path.join(self.dir, "%s.mp4" % kind)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "folder":
            os.mkdir(path)
        elif kind == "device":
            if os.geteuid() != 0:
                return "/dev/zero"
            os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 5))  # what /dev/zero is
        elif kind == "socket":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(1)
            self.addCleanup(s.close)
        return path

    def test_paths_that_are_no_file_fail_at_once_and_quit(self):
        for kind in ("fifo", "folder", "device", "socket"):
            with self.subTest(kind=kind):
                path = self.make(kind)
                home = tempfile.mkdtemp(prefix="kestrel-unplayable-home-")
                self.homes.append(home)
                app = Kestrel(self.x, home, "pad", args=[path], default_documents=True)
                self.addCleanup(app.stop)
                said = lambda: (app.find("message") or {}).get("text") == CANNOT_PLAY
                self.assertTrue(wait_for(said, GUARD), app.output()[-3000:])
                self.x.shot("unplayable-paths/%s" % kind)
                # The player screen is gone, and the program quits.
                self.assertTrue(wait_for(lambda: not app.find("TopViewController"), GUARD))
                app.click("alertButton0")
                try:
                    code = app.quit_with_ctrl_q()
                except subprocess.TimeoutExpired:
                    self.fail("Ctrl+Q did not quit: " + app.output()[-3000:])
                self.assertEqual(code, 0, app.output()[-3000:])
                app.stop()

    def test_quitting_while_a_server_says_nothing(self):
        if os.geteuid() != 0:
            self.skipTest("the test servers need root")
        p = peers.Peers(["sshd"])
        p.start()
        self.addCleanup(p.stop)
        with open(os.path.join(p.data, "clip.mp4"), "wb") as f:
            f.write(b"\0" * 100000)
        os.chmod(os.path.join(p.data, "clip.mp4"), 0o666)
        server = p.spawned["sshd"][3].pid
        os.kill(server, signal.SIGSTOP)  # the listening socket stays: connections wait
        self.addCleanup(os.kill, server, signal.SIGCONT)
        url = p.base("sftp") + "/clip.mp4"
        home = tempfile.mkdtemp(prefix="kestrel-unplayable-home-")
        self.homes.append(home)
        app = Kestrel(self.x, home, "pad", args=[url], default_documents=True)
        self.addCleanup(app.stop)
        self.assertTrue(wait_for(lambda: app.find("TopViewController"), GUARD), app.output()[-3000:])
        time.sleep(3)
        self.x.shot("unplayable-paths/silent-server")
        try:
            code = app.quit_with_ctrl_q()
        except subprocess.TimeoutExpired:
            self.fail("Ctrl+Q did not quit: " + app.output()[-3000:])
        self.assertEqual(code, 0, app.output()[-3000:])

if __name__ == "__main__":
    unittest.main()
