"""The real `kestrel` program on an X server of the test's own, driven by real pointer and key events (xdotool) in
both profiles, against real servers on loopback: a local vsftpd and nginx WebDAV over TLS (a test CA), logged in as a
user whose password holds "@", ":", "/", "%" and a space, with a Secret Service (gnome-keyring on a session bus of the
test's own) for the saved passwords.

Per profile, a new user opens Network, FTP, fills the form and connects, opens a folder, selects three files and
downloads them into Documents. After a restart the saved server is in the list and connects when chosen; a tapped
clip reaches the player with a folder URL that fetches the server's file. The saved server is swiped away, and the
same runs for WebDAV over TLS through its own form. Older saved lines of five and six fields (one with its password
in the clear) load, and the line connects with the password moved to the keyring. A streaming URL of an HTTP clip is
added, downloaded and, after a restart, played. The saved store never holds the password and no console line or
widget shows it. (Each run ends on the screen it opened, the Download Center or the player, and the next one starts
the program again.)

Screenshots go to <build>/screenshots/hub/."""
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
from kestrel_gui import KESTREL, Kestrel, Keyring, XServer, wait_for  # noqa: E402

USER = "kshubpeer"
PASSWORD = "h@b:/p%w d"
CLIPS = ["clip.mkv", "two.mp4", "three.mp3"]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, **kw)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def shot(app, name):
    return app.x.shot("hub/%s-%s" % (name, app.device))


class HubApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            raise unittest.SkipTest("needs xdotool and the kestrel program")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the test servers need root")
        cls.x = XServer(1600, 1200)
        cls.peers = peers.Peers(["vsftpd", "nginx"], user=USER, password=PASSWORD)
        cls.peers.start()
        movies = os.path.join(cls.peers.data, "Movies")
        os.makedirs(movies)
        ff = ["ffmpeg", "-v", "error", "-y"]
        run(*ff, "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-pix_fmt",
            "yuv420p", os.path.join(movies, "clip.mkv"))
        run(*ff, "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "mpeg4",
            os.path.join(movies, "two.mp4"))
        run(*ff, "-f", "lavfi", "-i", "sine=duration=2", os.path.join(movies, "three.mp3"))
        for root, dirs, files in os.walk(cls.peers.data):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), 0o777 if n in dirs else 0o666)
        cls.keyhome = tempfile.mkdtemp(prefix="kestrel-hub-keyring-")
        cls.keyring = Keyring(cls.keyhome)

    @classmethod
    def tearDownClass(cls):
        cls.keyring.close()
        cls.peers.stop()
        cls.x.close()
        shutil.rmtree(cls.keyhome, ignore_errors=True)

    # ---- checks ----
    def server_sha(self, name):
        return sha(os.path.join(self.peers.data, "Movies", name))

    def fetch(self, url, extra=()):
        r = subprocess.run(["curl", "-sf", "--max-time", "20", *extra, url], capture_output=True)
        self.assertEqual(r.returncode, 0, "curl failed for the composed URL")
        return hashlib.sha256(r.stdout).hexdigest()

    def played_path(self, app, name):
        line = wait_for(lambda: next((l for l in app.output().splitlines()
                                      if l.startswith("player: network file=%s " % name)), None), 20)
        self.assertTrue(line, "no play request for %s" % name)
        self.assertIn("list=", line)
        return line.split(" path=", 1)[1].strip()

    def downloads(self, app, docs, kind, names):
        """The chosen files reach the Download Center as jobs of the source kind for Documents; with a running
        Download Center they end there with the server's content."""
        def done():
            out = app.output()
            queued = all("download: type=%s name=%s folder=%s " % (kind, n, docs) in out for n in names)
            landed = all(os.path.exists(os.path.join(docs, n)) and sha(os.path.join(docs, n)) == self.server_sha(n)
                         for n in names)
            return queued or landed
        self.assertTrue(wait_for(done, 90), app.output()[-3000:])

    def no_secret_shown(self, app, home):
        enc = urllib.parse.quote(PASSWORD, safe="")
        out = app.output()
        self.assertNotIn(PASSWORD, out)
        self.assertNotIn(enc, out)
        for w in app.widgets():
            self.assertNotIn(PASSWORD, w.get("text", ""))
        with open(os.path.join(home, "config", "kestrel", "defaults.ini"), "rb") as f:
            stored = f.read().decode("utf-8", "replace")
        self.assertNotIn("p%w", stored)
        self.assertNotIn("h@b", stored)

    # ---- the flows ----
    def open_movies(self, app, kind):
        if not wait_for(lambda: app.find("title", "Movies"), 30):
            # A busy machine may fail a first login (the servers' user database is shared with other tests): the
            # refresh button lists the folder again.
            shot(app, "%s-retry" % kind)
            app.click_settled("btnRefresh")
            app.wait("title", "Movies", timeout=60)
        shot(app, "%s-root" % kind)
        app.click_settled("title", "Movies")
        app.wait("title", "clip.mkv", timeout=60)
        shot(app, "%s-listing" % kind)

    def select_and_download(self, app, docs, kind):
        app.edit_mode()
        for n in CLIPS:
            app.click("title", n)
        app.wait("btnDownload", "3 Files")
        shot(app, "%s-selected" % kind.lower())
        app.click("btnDownload")
        app.settled("title", "Documents")
        shot(app, "%s-picker" % kind.lower())
        app.click_settled("title", "Documents")
        self.downloads(app, docs, kind, CLIPS)
        shot(app, "%s-download" % kind.lower())

    def play_clip(self, app):
        app.click_settled("title", "clip.mkv")
        return self.played_path(app, "clip.mkv")

    def fill_form(self, app, address, port):
        app.wait("btnAddConnect")
        app.fill("tfAddress", address)
        app.fill("tfPort", str(port))
        app.fill("tfUserID", USER)
        app.fill("tfPassword", PASSWORD)

    def test_hub_end_to_end(self):
        for device in ("phone", "pad"):
            with self.subTest(device=device):
                self.run_profile(device)

    def run_profile(self, device):
        home = tempfile.mkdtemp(prefix="kestrel-hub-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, "Documents")
        os.makedirs(docs)
        p = self.peers
        ftp_port, dav_port, http_port = p.ports["vsftpd"], p.ports["nginx_tls"], p.ports["nginx"]
        cred = "%s:%s@" % (urllib.parse.quote(USER, safe=""), urllib.parse.quote(PASSWORD, safe=""))
        ini = os.path.join(home, "config", "kestrel", "defaults.ini")

        def start():
            env = dict(self.keyring.env, KESTREL_CA_FILE=p.ca,
                       KESTREL_HANDOVER_NAME=os.path.join(home, "handover.sock"))
            app = Kestrel(self.x, home, device, env=env)
            app.click("btnWifiView")
            app.settled("btnFTP")
            return app

        # A new user: Network, FTP, the empty form; add the server and connect; open a folder, download three files.
        # (Each run ends on the screen it opened, the Download Center or the player; the next one starts again.)
        app = start()
        try:
            shot(app, "hub")
            app.click_settled("btnFTP")
            self.fill_form(app, "127.0.0.1", ftp_port)
            shot(app, "ftp-form")
            app.click_settled("btnAddConnect")
            saved = "127.0.0.1|%d|%s|0||2|" % (ftp_port, USER)  # what was typed, no password

            def stored():
                try:
                    with open(ini) as f:
                        return saved in f.read()
                except OSError:
                    return False
            self.assertTrue(wait_for(stored, 30), saved)
            self.open_movies(app, "ftp")
            self.select_and_download(app, docs, "FTP")
            self.no_secret_shown(app, home)
        finally:
            app.stop()

        # After a restart the saved server is listed and connects when chosen (its password from the keyring);
        # a tapped clip plays from a folder URL that reaches the server's file.
        app = start()
        try:
            app.click_settled("btnFTP")
            app.settled("labelAddress", "127.0.0.1")
            shot(app, "ftp-saved")
            app.click_settled("labelAddress", "127.0.0.1")
            self.open_movies(app, "ftp-saved")
            path = self.play_clip(app)
            self.assertEqual(path, "ftp://127.0.0.1:%d/Movies/" % ftp_port)
            # The player gets the login separately; with it the folder URL reaches the file.
            self.assertEqual(self.fetch(path.replace("ftp://", "ftp://" + cred) + "clip.mkv"),
                             self.server_sha("clip.mkv"))
            self.no_secret_shown(app, home)
        finally:
            app.stop()

        # The saved FTP server is swiped away; WebDAV over TLS through its own form.
        app = start()
        try:
            app.click_settled("btnFTP")
            app.settled("labelAddress", "127.0.0.1")
            app.swipe_left("labelAddress", "127.0.0.1")
            app.click("swipeDeleteButton")
            self.assertTrue(wait_for(lambda: not app.find("labelAddress", "127.0.0.1"), 60))
            app.click_settled("btnBack")
            app.click_settled("btnWebDAV")
            self.fill_form(app, "https://127.0.0.1", dav_port)
            shot(app, "webdav-form")
            app.click_settled("btnAddConnect")
            self.open_movies(app, "webdav")
            self.select_and_download(app, docs, "WEBDAV")
        finally:
            app.stop()
        with open(ini) as f:
            self.assertNotIn("127.0.0.1|%d" % ftp_port, f.read())  # the deleted FTP server stays deleted

        app = start()
        try:
            app.click_settled("btnWebDAV")
            app.click_settled("labelAddress", "https://127.0.0.1")
            self.open_movies(app, "webdav-saved")
            path = self.play_clip(app)
            # The console names the address without its login.
            self.assertEqual(path, "https://127.0.0.1:%d/Movies/" % dav_port)
            full = path.replace("https://", "https://" + cred) + "clip.mkv"
            self.assertEqual(self.fetch(full, ["--cacert", p.ca]), self.server_sha("clip.mkv"))
            self.no_secret_shown(app, home)
        finally:
            app.stop()

        # Saved lines of an older store (five fields; six with the password in the clear) load, the password
        # moves to the keyring and the line connects. A streaming URL of an HTTP clip is added and downloaded.
        with open(ini) as f:
            text = f.read()
        legacy = "[General]\ndefaultFTPServerHistory=old.example|21|anonymous|0|, 127.0.0.1|%d|%s|0|%s|2\n" % (
            ftp_port, USER, PASSWORD)
        kept = [l for l in text.splitlines(True) if l != "[General]\n" and not l.startswith("defaultFTPServerHistory=")]
        with open(ini, "w") as f:
            f.write(legacy + "".join(kept))
        clip_url = "http://127.0.0.1:%d/Movies/clip.mkv" % http_port
        app = start()
        try:
            app.click_settled("btnFTP")
            app.wait("labelAddress", "old.example")
            app.wait("labelInfo", contains="anonymous")
            shot(app, "ftp-legacy")
            self.no_secret_shown(app, home)
            app.click_settled("labelAddress", "127.0.0.1")
            app.wait("title", "Movies", timeout=60)
            app.click_settled("btnExit")

            app.click_settled("btnStreamingURL")
            app.click_settled("btnNew")
            # The entry bar comes up with the keyboard in its field.
            app.wait("inputTextField")
            app.type(clip_url)
            app.wait_text("inputTextField", clip_url)
            app.key("Return")
            app.wait("urlText", clip_url)
            app.click("btnEdit")
            app.wait("btnEdit", "Done")
            app.click("urlText", clip_url)
            app.wait("btnDownload", "1 items")
            shot(app, "streaming-edit")
            app.click("btnDownload", "1 items")
            app.click_settled("title", "Documents")

            def streamed():
                out = app.output()
                return ("download: type=Streaming name= folder=%s url=%s" % (docs, clip_url) in out or
                        (os.path.exists(os.path.join(docs, "clip.mkv")) and
                         sha(os.path.join(docs, "clip.mkv")) == self.server_sha("clip.mkv")))
            self.assertTrue(wait_for(streamed, 60), app.output()[-2000:])
        finally:
            app.stop()

        # The streaming URL is still there after a restart and plays with the saved URLs as its play list.
        app = start()
        try:
            app.click_settled("btnStreamingURL")
            app.settled("urlText", clip_url)
            shot(app, "streaming")
            app.click_settled("urlText", clip_url)
            line = wait_for(lambda: next((l for l in app.output().splitlines()
                                          if l.startswith("player: network file=%s " % clip_url)), None), 20)
            self.assertTrue(line, app.output()[-2000:])
            self.assertIn(" list=1 entries ", line)
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main()
