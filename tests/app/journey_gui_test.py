"""A new user's first round through the real `kestrel` program, in the tablet and the phone layout, each in one run of
the program: HOME is a fresh folder with no KESTREL_DOCUMENTS (so ~/.local/share/kestrel/Documents holds the user's
files), openbox manages the window on a 1366x768 desktop, and every step is a real pointer or key event (xdotool).

welcome screen -> Library -> a clip with a sidecar .srt plays (picture and caption on screen) -> closed at some
position -> menu -> Settings -> menu -> Library -> the clip again: it resumes at the stored position (time label and
picture) -> menu -> Network -> menu -> Browser (a page of the test's own on 127.0.0.1 renders) -> menu -> Library.

Run as root, the program gets no web-engine sandbox switch from the test (it must find its own way). The clip plays
in the software mode and the browser's last address is the test's page (both set in the user's settings before the
first start), so nothing leaves the machine and no shared port is used. Screenshots go to
<build>/screenshots/journey/<layout>-NN-<step>.png."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import KESTREL, Image, Kestrel, XServer, wait_for  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(os.path.dirname(KESTREL), "tests", "tools")
DESKTOP = (1366, 768)
CAPTION = "Welcome to the journey"
PAGE_COLOUR = (32, 160, 80)
# The screens the root menu slides aside and brings to the front.
SCREENS = ("KestrelMainView", "FolderView", "SettingView", "WIFIView", "WebBrowser")


def seconds(label):
    """Seconds of a time label ("01:21", "1:02:03")."""
    return sum(int(p) * 60 ** i for i, p in enumerate(reversed(label.strip("-").split(":"))))


def blue(p):
    return p[2] > 150 and p[0] < 90 and p[1] < 90


def red(p):
    return p[0] > 150 and p[1] < 90 and p[2] < 90


class Page(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ("<!doctype html><html><body style='margin:0;background:rgb%s'><h1>Start page</h1></body></html>"
                % str(PAGE_COLOUR)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Journey(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "import", "convert", "ffmpeg"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup installs it)")
        cls.media = tempfile.mkdtemp(prefix="kestrel-journey-media-")
        # 40 s: red for its first 4 s, blue after, one key frame a second; a caption over the whole clip.
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=blue:s=320x240:r=10:d=40", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=40", "-vf",
                        "drawbox=x=0:y=0:w=iw:h=ih:color=red:t=fill:enable='lt(t,4)'", "-c:v", "mpeg4", "-q:v", "3",
                        "-g", "10", "-c:a", "mp3", "-ac", "2", "-shortest", os.path.join(cls.media, "clip.avi")],
                       check=True)
        with open(os.path.join(cls.media, "clip.srt"), "w") as f:
            f.write("1\n00:00:00,500 --> 00:00:39,000\n%s\n\n" % CAPTION)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.page = "http://127.0.0.1:%d/start.html" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        shutil.rmtree(cls.media, ignore_errors=True)

    def test_a_new_user_gets_around(self):
        for layout in ("pad", "phone"):
            with self.subTest(layout=layout):
                self.journey(layout)

    # ---- steps -------------------------------------------------------------------------------------------------

    def journey(self, layout):
        home = tempfile.mkdtemp(prefix="kestrel-journey-home-")
        x = XServer(*DESKTOP)
        self.step = 0
        try:
            documents = os.path.join(home, ".local", "share", "kestrel", "Documents")
            os.makedirs(documents)
            for name in ("clip.avi", "clip.srt"):
                shutil.copy(os.path.join(self.media, name), documents)
            subprocess.run([os.path.join(TOOLS, "store-tool"), documents, "set", "decodeMode", "2",
                            "browserAddress", self.page], check=True, capture_output=True)
            unset = ["KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME"]
            if os.geteuid() == 0:
                unset.append("QTWEBENGINE_DISABLE_SANDBOX")
            k = Kestrel(x, home, layout, env={"HOME": home,
                                              "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(home, "none")},
                        unset=unset)
            try:
                self.walk(x, k, layout, documents)
            finally:
                k.stop()
        finally:
            x.close()
            shutil.rmtree(home, ignore_errors=True)

    def shot(self, x, layout, name):
        self.step += 1
        return Image(x.shot("journey/%s-%02d-%s" % (layout, self.step, name)))

    def tab(self, k, button, screen):
        """The root menu from the screen in front, then one of its tabs once the screen has slid aside and uncovered
        them; the tab's screen comes to the front."""
        k.click_settled("menuButton")
        k.still(lambda w: w["name"] in SCREENS)
        k.click(button)
        self.assertTrue(wait_for(lambda: k.find(screen), 60), "%s did not show" % screen)

    def bars_shown(self, x, k, layout):
        """The player's bars, brought back by a tap on the picture when they have hidden themselves (the status bar
        goes and comes with them), once drawn."""
        if not k.find("statusBar"):
            px, py, pw, ph = k.settled("player")["visible"]
            x.pointer_to(px + pw // 3, py + ph // 2)
            x.xdotool("click", "1")
        self.assertTrue(wait_for(lambda: k.find("statusBar") and k.find("thumbImage"), 60),
                        "the player's bars never showed")
        thumb = k.find("thumbImage")["visible"]
        image = x.shot_until("journey/%s-probe" % layout, lambda i: i.count(thumb, lambda p: min(p) > 200) > 20)
        self.assertGreater(image.count(thumb, lambda p: min(p) > 200), 20, "the player's bars were never drawn")

    def opened(self, k, count):
        self.assertTrue(wait_for(lambda: k.output().count("player: opened") >= count, 60), k.output()[-2000:])

    def walk(self, x, k, layout, documents):
        clip = os.path.join(documents, "clip.avi")
        k.wait("btnFolderView")
        self.shot(x, layout, "welcome")

        # Library, and the clip in it.
        k.click("btnFolderView")
        k.wait("FolderView")
        k.settled(text="clip.avi")
        self.shot(x, layout, "library")
        k.click_settled(text="clip.avi")
        self.opened(k, 1)
        self.assertIn("player: opened " + clip, k.output())

        # It plays: the blue picture (past the red start) with the caption over it, however long a busy machine
        # takes to get there.
        view = k.settled("player")["visible"]
        self.assertTrue(wait_for(lambda: k.find("captionView0"), 60), "no caption view")
        caption = k.find("captionView0")["visible"]

        def playing(image):
            return (image.count(view, blue) > view[2] * view[3] // 8
                    and image.count(caption, lambda p: min(p) > 220) > 60)
        x.shot_until("journey/%s-probe" % layout, playing)
        image = self.shot(x, layout, "playing")
        self.assertGreater(image.count(view, blue), view[2] * view[3] // 8, "no picture")
        self.assertGreater(image.count(caption, lambda p: min(p) > 220), 60, "no caption text")

        # Closed at some position.
        self.bars_shown(x, k, layout)
        stored = seconds(k.find("currentTimeLabel")["text"])
        self.assertGreaterEqual(stored, 4)
        k.click("closeButton")
        self.assertTrue(wait_for(lambda: k.find("FolderView") and not k.find("KestrelMainView"), 60))
        self.shot(x, layout, "closed")

        # Settings, and back to the Library through the menu.
        self.tab(k, "settingButton", "SettingView")
        self.shot(x, layout, "settings")
        self.tab(k, "folderButton", "FolderView")
        self.shot(x, layout, "library-again")

        # The clip again: it resumes where it was closed, picture and time label.
        row = k.settled(text="clip.avi")
        clicked = time.monotonic()
        k.click_widget(row)
        self.opened(k, 2)
        # The time label follows the playback clock from the first tick of the position timer. It can be no further
        # on than the wall time since the click allows (plus the label's rounding), however slow the machine.
        wait_for(lambda: seconds(k.find("currentTimeLabel")["text"]) > 0, 60)
        start = seconds(k.find("currentTimeLabel")["text"])
        since = time.monotonic() - clicked
        self.assertGreaterEqual(start, stored - 1, "started at %d, closed at %d" % (start, stored))
        self.assertLessEqual(start, stored + since + 1, "started at %d, closed at %d" % (start, stored))
        # The picture comes (a busy machine draws late), and no shot until then shows the red start.
        view = k.settled("player")["visible"]
        reds = []

        def resumed(image):
            reds.append(image.count(view, red))
            return image.count(view, blue) > view[2] * view[3] // 8
        x.shot_until("journey/%s-probe" % layout, resumed)
        image = self.shot(x, layout, "resumed")
        self.assertEqual(max(reds + [image.count(view, red)]), 0, "the picture starts at the beginning")
        self.assertGreater(image.count(view, blue), view[2] * view[3] // 8, "no picture")

        # Network, from the player's menu; the Browser from the hub's; the Library from the browser's.
        self.bars_shown(x, k, layout)
        self.tab(k, "wifiButton", "WIFIView")
        self.shot(x, layout, "network")
        self.tab(k, "webButton", "WebBrowser")

        def page_shows():
            web = k.find("webView")
            if not web:
                return False
            wx, wy, ww, wh = web["visible"]
            p = Image(x.shot("journey/%s-probe" % layout)).rgb(wx + ww // 2, wy + wh * 3 // 4)
            return all(abs(a - b) < 12 for a, b in zip(p, PAGE_COLOUR))

        self.assertTrue(wait_for(page_shows, 60, 1.0), k.output()[-2000:])
        self.shot(x, layout, "browser")
        self.tab(k, "folderButton", "FolderView")
        self.shot(x, layout, "library-last")
        self.assertIsNone(k.proc.poll(), k.output()[-2000:])
        self.assertEqual(k.quit_with_ctrl_q(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
