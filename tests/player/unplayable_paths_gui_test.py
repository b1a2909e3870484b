#!/usr/bin/env python3
"""Opens that could wait for ever, in the real `kestrel` (a fresh home, its default Documents, under openbox), the
source handed over on its command line:

- paths that are no regular file: a FIFO without a writer, a folder, a character device like /dev/zero and a Unix
  socket. Each is answered at once with the failed-open message, the player screen goes, and Ctrl+Q quits;
- an SFTP server that accepts the connection and then says nothing (sshd stopped with SIGSTOP): the open waits, and
  Ctrl+Q still quits;
- servers on loopback that accept and never answer while the open waits on them: an HTTP server that says nothing,
  one that sends its headers and then a byte every two seconds (no time-out ever fires), and an FTP server that
  answers every command but never sends the file's bytes (its reader reconnects for ever).
  The close button takes the player screen away and Ctrl+Q quits, each while the open still waits;
- a file on a FUSE mount whose server never answers a read (when the machine can mount one): the same.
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
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import peers  # noqa: E402
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402

CANNOT_PLAY = "This file cannot be played."
GUARD = 60  # seconds: an upper bound for a loaded machine, never a pace


def read(path):
    with open(path) as f:
        return f.read()


class SilentPeer:
    """A server on a free loopback port that accepts and then leaves the client waiting; `reached` is set once the
    client waits where the kind says:
      http-silent      reads the request and answers nothing;
      http-stalled     sends the headers of a 10 MB video, then one byte every two seconds;
      ftp-stalled      answers every command (the file's size too), and its transfers never bring a byte;
      ftp-sizeless     logs in and never answers the question of the file's size (an address given whole carries no
                       size); `dropped` is set once the client gives up on that question."""

    SIZE = 10_000_000

    def __init__(self, kind):
        self.kind = kind
        self.reached = threading.Event()
        self.dropped = threading.Event()
        self.stop = threading.Event()
        self.socks = []
        self.listener = self.listen()
        threading.Thread(target=self.serve, daemon=True).start()

    def listen(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        self.socks.append(s)
        return s

    def url(self):
        scheme = self.kind.split("-")[0]
        return "%s://127.0.0.1:%d/clip.mp4" % (scheme, self.listener.getsockname()[1])

    def close(self):
        self.stop.set()
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.socks.append(conn)
            threading.Thread(target=self.talk, args=(conn,), daemon=True).start()

    def talk(self, conn):
        try:
            if self.kind.startswith("http"):
                request = b""
                while b"\r\n\r\n" not in request:
                    more = conn.recv(4096)
                    if not more:
                        return
                    request += more
                if self.kind == "http-stalled":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: %d\r\n"
                                 b"Accept-Ranges: bytes\r\n\r\n" % self.SIZE)
                self.reached.set()
                while self.kind == "http-stalled" and not self.stop.wait(2):
                    conn.sendall(b"\0")
            else:
                self.ftp(conn)
            self.stop.wait()
        except OSError:
            pass

    def ftp(self, conn):
        f = conn.makefile("rb")
        say = lambda line: conn.sendall(line.encode() + b"\r\n")
        say("220 ready")
        for raw in f:
            words = raw.decode("latin-1").strip().split(" ", 1)
            verb = words[0].upper()
            if verb == "USER":
                say("331 password please")
            elif verb == "PASS":
                say("230 logged in")
            elif verb == "PWD":
                say('257 "/"')
            elif verb == "SIZE" and self.kind == "ftp-sizeless":
                self.reached.set()
                conn.recv(1)  # until the client hangs up
                self.dropped.set()
                return
            elif verb == "SIZE":
                say("213 %d" % self.SIZE)
            elif verb == "REST":
                say("350 restarting")
            elif verb == "EPSV":
                data = self.listen()  # accepts (the kernel does) and never sends
                say("229 passive (|||%d|)" % data.getsockname()[1])
            elif verb == "PASV":
                say("502 not here")
            elif verb == "RETR":
                say("150 sending")
                self.reached.set()
            elif verb == "QUIT":
                say("221 bye")
                return
            else:  # TYPE, CWD, MDTM, EPRT, PORT...
                say("200 fine")


class UnplayablePaths(unittest.TestCase):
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
        # The open waits once the program's connection stands in the stopped server's queue.
        port = ":%04X" % p.ports["sshd"]

        def connected():
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                with open(table) as f:
                    if any(l.split()[2].endswith(port) and l.split()[3] == "01" for l in f.read().splitlines()[1:]):
                        return True
            return False

        self.assertTrue(wait_for(connected, GUARD), app.output()[-3000:])
        self.x.shot("unplayable-paths/silent-server")
        try:
            code = app.quit_with_ctrl_q()
        except subprocess.TimeoutExpired:
            self.fail("Ctrl+Q did not quit: " + app.output()[-3000:])
        self.assertEqual(code, 0, app.output()[-3000:])

    def close_or_quit(self, app, label, how, hung_read=False, closed=None):
        """With the open waiting: the close button takes the player screen away and Ctrl+Q then quits, or Ctrl+Q
        quits at once; neither waits for the open. A read that hangs in the kernel (`hung_read`) holds the process's
        last thread until the read returns, whatever the program does: there the program has quit once its main
        thread is gone, and the exit code is checked after the mount is let go."""
        self.assertTrue(wait_for(lambda: app.find("TopViewController"), GUARD), app.output()[-3000:])
        self.x.shot("unplayable-paths/waiting-%s-%s" % (label, how))
        if how == "close":
            app.click("closeButton", timeout=GUARD)
            self.assertTrue(wait_for(lambda: not app.find("TopViewController"), GUARD),
                            "the close waited for the open: " + app.output()[-3000:])
            self.x.shot("unplayable-paths/closed-%s" % label)
            # Where the peer can tell (`closed`: the client gave up its question), the close came first: the window
            # did not wait for the client's own time-out.
            self.assertFalse(closed is not None and closed.is_set(), "the close waited for the client to give up")
        self.x.xdotool("windowactivate", "--sync", app.xid())
        self.x.xdotool("key", "ctrl+q")

        def quit():
            if app.proc.poll() is not None:
                return True
            try:
                with open("/proc/%d/stat" % app.proc.pid) as f:
                    return hung_read and f.read().rsplit(")", 1)[1].split()[0] == "Z"  # the main thread ended
            except OSError:
                return True

        try:
            self.assertTrue(wait_for(quit, GUARD), "Ctrl+Q did not quit: " + app.output()[-3000:])
        finally:
            self.x.xdotool("keyup", "ctrl", "q")
        if not hung_read:
            self.assertEqual(app.proc.wait(GUARD), 0, app.output()[-3000:])
            app.stop()

    def start(self, source):
        home = tempfile.mkdtemp(prefix="kestrel-unplayable-home-")
        self.homes.append(home)
        app = Kestrel(self.x, home, "pad", args=[source], default_documents=True)
        self.addCleanup(app.stop)
        return app

    def test_closing_and_quitting_while_an_open_waits_on_a_server(self):
        # Each server keeps the open waiting far longer than the bound here (or for ever).
        for kind in ("http-silent", "http-stalled", "ftp-stalled", "ftp-sizeless"):
            for how in ("close", "quit"):
                with self.subTest(kind=kind, how=how):
                    peer = SilentPeer(kind)
                    self.addCleanup(peer.close)
                    app = self.start(peer.url())
                    self.assertTrue(peer.reached.wait(GUARD), app.output()[-3000:])
                    self.close_or_quit(app, kind, how, closed=peer.dropped)
                    peer.close()

    def test_closing_and_quitting_while_a_read_hangs_on_a_mount(self):
        # A FUSE mount whose server never answers a read: the read waits in the kernel, where no interrupt check
        # of the program reaches it.
        fusepy = "/usr/lib/python3/dist-packages/fusepy.py"
        if not os.path.exists(fusepy) or not os.path.exists("/dev/fuse") or os.geteuid() != 0:
            self.skipTest("needs python3-fusepy, /dev/fuse and root")
        for how in ("close", "quit"):
            with self.subTest(how=how):
                mount = tempfile.mkdtemp(prefix="kestrel-stalled-mount-")
                log = open(os.path.join(self.dir, "stalled-fs-%s.log" % how), "w+")
                fs = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "..", "peers", "stalled_fs.py"), mount],
                                      stdout=log, stderr=subprocess.STDOUT)

                def unmount(fs=fs, mount=mount, log=log):
                    fs.kill()
                    fs.wait(10)
                    subprocess.run(["umount", "-l", mount], stderr=subprocess.DEVNULL)
                    os.rmdir(mount)
                    log.close()

                self.addCleanup(unmount)
                wait_for(lambda: os.path.ismount(mount) or fs.poll() is not None, GUARD)
                if not os.path.ismount(mount):
                    self.skipTest("no FUSE mount here: " + read(log.name)[-500:])
                app = self.start(os.path.join(mount, "clip.mp4"))
                self.assertTrue(wait_for(lambda: "read" in read(log.name), GUARD), app.output()[-3000:])
                self.close_or_quit(app, "stalled-mount", how, hung_read=True)
                # The mount's server goes: the read fails and the last thread ends.
                fs.kill()
                self.assertEqual(app.proc.wait(GUARD), 0, app.output()[-3000:])
                app.stop()

if __name__ == "__main__":
    unittest.main()
