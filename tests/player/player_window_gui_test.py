"""The player screen of the real `kestrel` program on an X server of the test's own with openbox, driven by real
pointer and key events (xdotool): the bars keep a dark backing over a bright picture (both profiles); the phone's
root-menu button answers over its whole area; the music screen on a phone (its list, panel and buttons clear of each
other, the list button telling the truth, a tap after shuffle playing the tapped track); the screen saver is held off
while a file plays (a stand-in ScreenSaver service on a bus of the test's own); a file with DTS sound counts back for
the review prompt. Screenshots go to <build>/screenshots/player/window-*.png."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import KESTREL, Image, Kestrel, XServer, wait_for  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(os.path.dirname(KESTREL), "tests", "tools")
PROFILES = {"phone": (375, 667), "pad": (768, 1024)}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def software_mode(documents):
    """The software engine for every file (no loopback HLS server, whose ports are shared by the machine)."""
    os.makedirs(documents, exist_ok=True)
    subprocess.run([os.path.join(TOOLS, "store-tool"), documents, "set", "decodeMode", "2"], check=True,
                   capture_output=True)


def overlap(a, b):
    ax, ay, aw, ah = a["rect"]
    bx, by, bw, bh = b["rect"]
    return ax < bx + bw and bx < ax + aw and ay < by + bh and by < ay + ah


class PrivateBus:
    """A session bus of the test's own."""

    def __init__(self, home):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                      "--address=unix:path=%s/bus" % home], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.address = self.proc.stdout.readline().decode().strip()

    def close(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(5)


class PlayerWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "import", "convert", "ffmpeg", "dbus-daemon"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup installs it)")
        cls.media = tempfile.mkdtemp(prefix="kestrel-window-media-")
        # A white picture taller than any window: it reaches under both bars in both profiles.
        ffmpeg("-f", "lavfi", "-i", "color=c=white:size=288x640:rate=10:duration=20", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=20", "-c:v", "mpeg4", "-q:v", "3", "-c:a", "mp3", "-ac", "2",
               "-shortest", os.path.join(cls.media, "white.avi"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=20", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=20", "-ac", "2", "-c:v", "mpeg4", "-c:a", "dca",
               "-strict", "-2", os.path.join(cls.media, "dts.mkv"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-window-")
        self.cleanup = []

    def tearDown(self):
        for fn in reversed(self.cleanup):
            fn()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, device, args=(), env=None, home=None):
        home = home or self.home
        x = XServer(*PROFILES[device])
        self.cleanup.append(x.close)
        software_mode(os.path.join(home, "Documents"))
        k = Kestrel(x, home, device, args=list(args), env=env)
        self.cleanup.append(k.stop)
        return x, k

    def test_bars_keep_a_dark_backing_over_a_bright_picture(self):
        for device in PROFILES:
            with self.subTest(device=device):
                home = os.path.join(self.home, device)
                x, k = self.start(device, [os.path.join(self.media, "white.avi")], home=home)
                k.wait("closeButton")
                picture = k.find("KestrelMainView")["rect"]
                middle = picture[0] + picture[2] // 2
                # Read once the white picture shows in the middle of the screen, between the bars.
                centre = (middle - 20, picture[1] + picture[3] // 2 - 10, 40, 20)
                shots = []

                def white_shown():
                    shots[:] = [Image(x.shot("player/window-%s-bright" % device))]
                    return shots[0].count(centre, lambda p: min(p) >= 245) >= 40 * 20 * 0.9

                self.assertTrue(wait_for(white_shown, 60, 0.5), "the white picture never showed")
                image = shots[0]
                # The picture's middle: white under the bars, where only their few controls may be light.
                for bar in ("TopViewController", "BottomViewController"):
                    bx, by, bw, bh = k.find(bar)["rect"]
                    strip = (middle - 60, by, 120, bh)
                    white = image.count(strip, lambda p: min(p) >= 245)
                    self.assertLess(white, 120 * bh * 0.4, "%s lets the white picture through" % bar)
                k.stop()

    def test_phone_menu_button_answers_over_its_whole_area(self):
        x, k = self.start("phone", [os.path.join(self.media, "white.avi")])
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 60), k.output())

        def settled():
            # The button where it stays: the same place before and after a round trip through the program's loop.
            before = k.wait("menuButton", timeout=60)["visible"]
            k.round_trip()
            after = k.find("menuButton")
            return after if after and after["visible"] == before else None

        button = wait_for(settled, 60, step=0)
        self.assertTrue(button, "the menu button never held still")
        player_x = k.find("KestrelMainView")["rect"][0]
        bx, by, bw, bh = button["visible"]
        # Its top edge, where an empty section of the bar had lain over it.
        x.pointer_to(bx + bw // 2, by + 4)
        x.xdotool("click", "1")
        slid = wait_for(lambda: k.find("KestrelMainView")["rect"][0] >= player_x + 60, 60)
        self.assertTrue(slid, "the root menu did not open")
        # The tabs it uncovers are drawn (not left black by the slide), once the slide has ended.
        tabs = ("folderButton", "settingButton")

        def drawn():
            image = Image(x.shot("player/window-phone-menu"))
            return [image.count(k.find(tab)["visible"], lambda p: max(p) > 60) for tab in tabs]

        wait_for(lambda: min(drawn()) > 200, 60, step=0.5)
        for tab, count in zip(tabs, drawn()):
            self.assertGreater(count, 200, tab)

    def test_music_screen_on_a_phone(self):
        album = os.path.join(self.home, "Documents", "Album")
        os.makedirs(album)
        names = ["%d %s.mp3" % (i, n) for i, n in enumerate(["Dawn", "Morning", "Noon", "Dusk", "Night", "Late"], 1)]
        for i, name in enumerate(names):
            ffmpeg("-f", "lavfi", "-i", "sine=frequency=%d:duration=40" % (300 + 50 * i), "-c:a", "libmp3lame",
                   "-b:a", "64k", os.path.join(album, name))
        x, k = self.start("phone")
        k.click("btnFolderView")
        # Each row is touched once its screen has slid in and it holds still.
        k.click_widget(k.settled(text="Album"))
        k.click_widget(k.settled(text=names[1]))
        k.wait("musicTableView")
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 60), k.output()[-2000:])

        def rows():
            return [w["text"] for w in sorted(k.find_all("songName"), key=lambda w: w["rect"][1])]

        # The list shows, and its button says so.
        self.assertTrue(wait_for(lambda: rows() == names and (k.find("musicListButton") or {}).get("tag") == 1, 60),
                        (rows(), k.find("musicListButton")))
        x.shot("player/window-phone-music")
        # No control lies over another: the boost button beside the list button, the rows beside the music panel.
        self.assertFalse(overlap(k.find("volumeBoostButton"), k.find("musicListButton")))
        self.assertFalse(overlap(k.find("musicTableView"), k.find("rightMusicView")))
        before = rows()
        # Shuffle, pressed where the panel shows it: the list takes the new order (a shuffle may leave the order as
        # it was: press again until it changes).
        for _ in range(4):
            tag = k.wait("musicShuffleButton").get("tag")
            k.click("musicShuffleButton")
            # The press is handled once the button's state has turned; the list is read after a round trip.
            self.assertTrue(wait_for(lambda: (k.find("musicShuffleButton") or {}).get("tag") != tag, 60),
                            k.find("musicShuffleButton"))
            k.round_trip()
            if rows() != before:
                break
        after = rows()
        self.assertIn("shuffle1", k.find("musicShuffleButton")["image"])
        self.assertNotEqual(after, before)
        self.assertEqual(sorted(after), sorted(names))
        x.shot("player/window-phone-music-shuffled")
        # A tapped row plays the track it shows.
        row = next(i for i, n in enumerate(after) if n != before[i] and n != names[1])
        opened = k.output().count("player: opened")
        k.click(text=after[row], cls="QLabel")
        self.assertTrue(wait_for(lambda: k.output().count("player: opened") > opened, 60))
        last = [l for l in k.output().split("\n") if l.startswith("player: opened")][-1]
        self.assertEqual(last, "player: opened " + os.path.join(album, after[row]))
        self.assertTrue(wait_for(lambda: (k.find("titleLabel") or {}).get("text") == after[row], 60),
                        k.find("titleLabel"))
        x.shot("player/window-phone-music-tapped")

    def test_screen_saver_is_held_off_while_a_file_plays(self):
        bus = PrivateBus(self.home)
        self.cleanup.append(bus.close)
        calls = os.path.join(self.home, "screensaver.txt")
        with open(calls, "w") as out:
            saver = subprocess.Popen([os.path.join(TOOLS, "fake-screensaver")], stdout=out,
                                     env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address))
        self.cleanup.append(saver.kill)

        def lines():
            with open(calls) as f:
                return f.read().split("\n")

        self.assertTrue(wait_for(lambda: "ready" in lines(), 60))
        x, k = self.start("pad", [os.path.join(self.media, "white.avi")],
                          env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        self.assertTrue(wait_for(lambda: any(l.startswith("inhibit 1 kestrel") for l in lines()), 60), lines())
        # Paused, the screen may dim again; playing again holds it off once more; closing lets it go.
        k.key("space")
        self.assertTrue(wait_for(lambda: "uninhibit 1" in lines(), 60), lines())
        # (The frame loop holds the screen saver off again within its 15 s cycle.)
        k.key("space")
        self.assertTrue(wait_for(lambda: any(l.startswith("inhibit 2 ") for l in lines()), 60), lines())
        k.click("closeButton")
        self.assertTrue(wait_for(lambda: "uninhibit 2" in lines(), 60), lines())
        self.assertIsNone(k.proc.poll())

    def test_a_dts_playback_counts_back_for_the_review_prompt(self):
        config = os.path.join(self.home, "config", "kestrel")
        os.makedirs(config)
        defaults = os.path.join(config, "defaults.ini")
        with open(defaults, "w") as f:
            f.write("[General]\nGoodCount=5\n")
        x, k = self.start("pad", [os.path.join(self.media, "dts.mkv")])
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 60), k.output())
        k.click("closeButton")

        def count():
            with open(defaults) as f:
                return [l for l in f.read().split("\n") if l.startswith("GoodCount=")]

        self.assertTrue(wait_for(lambda: count() == ["GoodCount=4"], 60), count())


if __name__ == "__main__":
    unittest.main(verbosity=2)
