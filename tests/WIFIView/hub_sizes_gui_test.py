"""The network hub and the Download Center of the real `kestrel` program at small sizes, and a refused WebDAV login,
driven by real pointer events (xdotool) on an X server of the test's own under openbox, with a fresh HOME and the
default Documents; the servers are nginx (WebDAV behind basic auth, and plain files) from tests/peers on loopback.

Tablet layout: a WebDAV server that refuses the login shows the read error, never an empty listing; once the window
is made narrower than 480 points the seven source buttons are drawn at 0.6 of their size and none is cut off. The
accounts popover stays at the settings button when the window changes its shape.
Phone layout: a finished download of exactly 1 MiB shows "100.0%(1024.0KByte)", and the text fits its label.
Screenshots: <build>/screenshots/hub-sizes/."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import peers  # noqa: E402
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402

SOURCES = ["btnServer", "btnStreamingURL", "btnFTP", "btnWebDAV", "btnDNLA", "btnDropbox", "btnGoogleDrive"]
READ_ERROR = "Reading from the network failed."


@unittest.skipUnless(os.path.exists(KESTREL) and shutil.which("nginx") and shutil.which("xdotool"),
                     "needs the kestrel program, nginx and xdotool")
class HubSizes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the test servers need root")
        cls.peers = peers.Peers(["nginx"])
        cls.peers.start()
        with open(os.path.join(cls.peers.data, "one.bin"), "wb") as f:
            f.write(os.urandom(1 << 20))
        cls.x = XServer(1600, 1200)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.peers.stop()

    def start(self, device, env=None):
        home = tempfile.mkdtemp(prefix="kestrel-hub-sizes-")
        self.addCleanup(shutil.rmtree, home, True)
        app = Kestrel(self.x, home, device, env=env, default_documents=True)
        self.addCleanup(app.stop)
        return app

    def uncut(self, app, name):
        """The widget is on screen whole: nothing of it clipped, and inside the window."""
        w = app.find(name)
        if not w:
            return False
        wx, wy, ww, wh = app.window()["rect"]
        x, y, width, height = w["rect"]
        return (w["visible"][2:] == [width, height] and x >= wx and y >= wy and x + width <= wx + ww and
                y + height <= wy + wh)

    def test_tablet_refused_login_and_narrow_window(self):
        app = self.start("pad")
        shot = lambda name: app.x.shot("hub-sizes/%s" % name)  # noqa: E731
        app.click("btnWifiView")
        app.wait("btnDNLA")
        self.assertTrue(wait_for(lambda: all(self.uncut(app, n) for n in SOURCES), 60),
                        [(n, (app.find(n) or {}).get("rect"), (app.find(n) or {}).get("visible")) for n in SOURCES])
        width = app.find("btnDNLA")["rect"][2]

        # A WebDAV login the server refuses: the read error stays, no "Listed : 0".
        app.click_settled("btnWebDAV")
        app.wait("btnAddConnect")
        app.fill("tfAddress", "127.0.0.1/auth")
        app.fill("tfPort", str(self.peers.ports["nginx"]))
        app.fill("tfUserID", self.peers.user)
        app.fill("tfPassword", "not-the-password")
        app.click_settled("btnAddConnect")
        app.wait("statusLine", READ_ERROR, timeout=60)
        app.round_trip()  # whatever the refused request still reports comes before this
        self.assertEqual(app.find("statusLine")["text"], READ_ERROR)
        shot("webdav-refused")
        app.click("btnExit")
        self.assertTrue(wait_for(lambda: not app.find("btnExit"), 60), "the explorer stayed")
        app.round_trip()  # the screen the exit leads to is in the map
        if app.find("btnBack"):
            app.click_settled("btnBack")
            self.assertTrue(wait_for(lambda: not app.find("btnBack"), 60), "the server list stayed")
        app.wait("btnDNLA")

        # Narrower than 480 points: the pack of seven is drawn at 0.6 and every button shows whole.
        app.x.xdotool("windowsize", app.xid(), "460", "900")
        self.assertTrue(wait_for(lambda: app.window()["rect"][2] < 480 and
                                 all(self.uncut(app, n) for n in SOURCES), 60),
                        [(n, (app.find(n) or {}).get("rect"), (app.find(n) or {}).get("visible")) for n in SOURCES])
        self.assertEqual(app.find("btnDNLA")["rect"][2], round(width * 0.6))
        shot("narrow-tablet")

    def test_tablet_accounts_popover_follows_a_reshape(self):
        # The popover stays at the settings button, whole and inside the window, when the window changes its shape.
        app = self.start("pad")
        app.click("btnWifiView")
        app.click_settled("btnSetting")
        app.wait("popover")
        for size in ((1100, 900), (800, 1000)):
            app.x.xdotool("windowsize", app.xid(), *map(str, size))

            def placed():
                window, button, popover = app.window(), app.find("btnSetting"), app.find("popover")
                if not (window and button and popover) or window["rect"][2:] != list(size):
                    return None
                wx, wy, ww, wh = window["rect"]
                bx, by, bw, bh = button["rect"]
                x, y, w, h = popover["rect"]
                return (popover["visible"][2:] == [w, h] and y == by + bh + 8 and wx + ww - 20 <= x + w <= wx + ww
                        and x <= bx + bw // 2 <= x + w)
            self.assertTrue(wait_for(placed, 60), (size, app.window(), app.find("btnSetting"), app.find("popover")))
            app.x.shot("hub-sizes/accounts-popover-%dx%d" % size)

    def test_phone_finished_download_text_fits(self):
        home_jobs = tempfile.mkdtemp(prefix="kestrel-hub-sizes-jobs-")
        self.addCleanup(shutil.rmtree, home_jobs, True)
        url = "http://127.0.0.1:%d/one.bin" % self.peers.ports["nginx"]
        hooks = os.path.join(home_jobs, "hooks.json")
        docs = os.path.join(home_jobs, "target")
        os.makedirs(docs)
        with open(hooks, "w") as f:
            json.dump({"downloads": [{"type": "Streaming", "download_url": url, "download_folder": docs}]}, f)
        app = self.start("phone", env={"KESTREL_TEST_HOOKS": hooks})
        app.click(text="Library")  # past the start screen: the queued job has opened the Download Center
        progress = app.wait("downloadProgress", "100.0%(1024.0KByte)", timeout=60)
        self.assertTrue(os.path.exists(os.path.join(docs, "one.bin")))
        self.assertLessEqual(progress["textWidth"], progress["rect"][2], progress)
        app.x.shot("hub-sizes/phone-download-done")


if __name__ == "__main__":
    unittest.main()
