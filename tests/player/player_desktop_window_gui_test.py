#!/usr/bin/env python3
"""The real `kestrel` program on an X server of the test's own with openbox, driven by xdotool, with HOME a fresh
folder and nothing naming the library (so ~/.local/share/kestrel/Documents is used): the flip setting mirrors the
system player's picture; the phone's right-hand panel is 170 points high; the right and middle buttons stand in for
two- and three-finger gestures; the library's sort popup shows its five sort segments and nothing of the unused
second control or the idle activity indicator. Screenshots: <build>/screenshots/player/desktop-*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import BUILD, Image, Kestrel, XServer, wait_for  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
PROFILES = {"phone": (375, 667), "pad": (768, 1024)}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


@unittest.skipUnless(all(shutil.which(t) for t in ("Xvfb", "openbox", "xdotool", "import", "convert", "ffmpeg")),
                     "needs Xvfb, openbox, xdotool, ImageMagick and ffmpeg (scripts/setup installs them)")
class DesktopPlayer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-desktop-media-")
        # Red on the left, blue on the right: a mirrored picture shows blue on the left.
        ffmpeg("-f", "lavfi", "-i", "color=c=red:size=160x240:rate=25:duration=20", "-f", "lavfi", "-i",
               "color=c=blue:size=160x240:rate=25:duration=20", "-f", "lavfi", "-i", "sine=duration=20",
               "-filter_complex", "[0:v][1:v]hstack", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-shortest", os.path.join(cls.media, "halves.mp4"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-desktop-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(self.docs)

    def start(self, device, settings=(), args=()):
        if settings:
            subprocess.run([os.path.join(TOOLS, "store-tool"), self.docs, "set", *settings], check=True,
                           capture_output=True)
        x = XServer(*PROFILES[device])
        self.addCleanup(x.close)
        k = Kestrel(x, self.home, device, args=list(args), default_documents=True,
                    unset=("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return x, k

    def picture_halves(self, x, k, name):
        """Mean red and blue of the left and right quarters of the picture's middle band."""
        image = Image(x.shot("player/desktop-" + name))
        px, py, pw, ph = k.find("KestrelMainView")["rect"]
        band = (py + ph * 2 // 5, ph // 5)

        def mean(x0):
            pixels = list(image.region((x0, band[0], pw // 4, band[1])))
            return (sum(p[0] for p in pixels) / len(pixels), sum(p[2] for p in pixels) / len(pixels))

        return mean(px + pw // 8), mean(px + pw * 5 // 8)

    def test_flip_mirrors_the_system_players_picture(self):
        # "Hardware" decoding plays an MP4 in the system player (GStreamer).
        x, k = self.start("pad", ["decodeMode", "1", "flip", "1"], [os.path.join(self.media, "halves.mp4")])
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 20), k.output()[-2000:])
        # Once the system player shows its picture.
        halves = []

        def mirrored():
            halves[:] = self.picture_halves(x, k, "pad-flipped-system-player")
            (lr, lb), (rr, rb) = halves
            return lb > lr + 80 and rr > rb + 80

        wait_for(mirrored, 60, step=0.5)
        (lr, lb), (rr, rb) = halves
        self.assertGreater(lb, lr + 80, "the left side shows the picture's blue right half")
        self.assertGreater(rr, rb + 80, "the right side shows the picture's red left half")

    def test_phone_panel_and_mouse_stand_ins_for_more_fingers(self):
        # Software decoding; a two-finger tap jumps forward 5 s, a three-finger tap back 5 s, a two-finger swipe left
        # back 10 s. Messages name each gesture.
        x, k = self.start("phone", ["decodeMode", "2", "tap2Finger", str(0x20001), "tap3Finger", str(0x10001),
                                    "swipe2Left", str(0x10002), "useGestureMessage", "1"],
                          [os.path.join(self.media, "halves.mp4")])
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 20), k.output()[-2000:])
        panel = k.wait("rightMenuView")
        x.shot("player/desktop-phone-panel")
        self.assertEqual(panel["rect"][3], 170)
        # Its buttons share the height: the last one ends inside it.
        px, py, pw, ph = panel["rect"]
        bottoms = [w["rect"][1] + w["rect"][3] for w in k.find_all(cls="QPushButton")
                   if px <= w["rect"][0] < px + pw and py <= w["rect"][1] < py + ph]
        self.assertTrue(bottoms)
        self.assertLessEqual(max(bottoms), py + ph)

        cx, cy, cw, ch = k.find("KestrelMainView")["rect"]
        middle = (cx + cw // 2, cy + ch // 2)
        for button, expected in (("3", "Two-finger tap"), ("2", "Three-finger tap")):
            x.pointer_to(*middle)
            x.xdotool("click", button)
            label = k.wait("gestureMessageLabel", contains=expected, timeout=60)
            self.assertIn(expected, label["text"])
            x.shot("player/desktop-phone-%s" % expected.split()[0].lower())
        # A right-button drag to the left is a two-finger swipe left.
        x.pointer_to(middle[0] + 70, middle[1])
        x.xdotool("mousedown", "3")
        x.xdotool("mousemove", str(middle[0] - 70), str(middle[1]))
        x.xdotool("mouseup", "3")
        label = k.wait("gestureMessageLabel", contains="Two-finger swipe left", timeout=60)
        x.shot("player/desktop-phone-swipe2left")

    def test_library_sort_popup(self):
        for name in ("b.mp4", "a.mp4"):
            shutil.copy(os.path.join(self.media, "halves.mp4"), os.path.join(self.docs, name))
        x, k = self.start("phone")
        k.click("btnFolderView")
        k.click_settled("btnSort")
        k.settled("sortPopup")
        x.shot("player/desktop-library-sort")
        self.assertEqual(len([w for w in k.find_all(cls="QPushButton") if w["name"].startswith("sortSegment")]), 5)
        for hidden in ("secondSegments", "secondSegment0", "secondSegment1", "activityIndicator"):
            self.assertIsNone(k.find(hidden), hidden)


if __name__ == "__main__":
    unittest.main()
