#!/usr/bin/env python3
"""Files handed to the running `kestrel` (a second `kestrel FILE`, through the hand-over socket) under a window
manager, in a new user's home, the sound captured through SDL's disk driver: handed to a fresh window, the file's
picture and sound play and the library lies under the player (closing it shows the library); handed over while
another file plays, the new file's picture and sound take over; handed to a window that is slow to answer (stopped
for a while), the file plays in that window only. Screenshots: <build>/screenshots/handover/*.png."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg, tone_frequency  # noqa: E402
from player_resume_gui_test import store  # noqa: E402

wait_for = window.wait_for
NEW_USER = ("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")
# Each clip: one colour and one tone.
CLIPS = {"red.mp4": ("red", 1000), "blue.mp4": ("blue", 440)}


def colour_on_screen(png, name):
    """Whether a good part of the screen's left half shows the clip's colour."""
    img = window.Image(png)
    if name == "red":
        pred = lambda px: px[0] > 150 and px[1] < 90 and px[2] < 90  # noqa: E731
    else:
        pred = lambda px: px[2] > 150 and px[0] < 90 and px[1] < 90  # noqa: E731
    rect = (0, img.height // 4, img.width // 2, img.height // 2)
    return img.count(rect, pred) > rect[2] * rect[3] // 10


class HandOver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-handover-media-")
        for name, (colour, tone) in CLIPS.items():
            ffmpeg("-f", "lavfi", "-i", "color=c=%s:size=320x240:rate=10:duration=30" % colour, "-f", "lavfi", "-i",
                   "sine=frequency=%d:sample_rate=48000:duration=30" % tone, "-ac", "2", "-c:v", "libx264", "-g",
                   "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest",
                   os.path.join(cls.media, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def start(self, args):
        home = tempfile.mkdtemp(prefix="kestrel-handover-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", "2")  # the core decodes: the sound goes through our own output
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        self.audio = os.path.join(home, "heard.raw")
        k = window.Kestrel(x, home, "pad", args, env={"HOME": home, "SDL_AUDIODRIVER": "disk",
                                                      "SDL_DISKAUDIOFILE": self.audio}, unset=NEW_USER)
        self.addCleanup(k.stop)
        return k

    def hand_over(self, k, name):
        path = os.path.join(self.media, name)
        subprocess.run([window.KESTREL, path], env=k.env, check=True, timeout=60, capture_output=True)
        self.assertTrue(wait_for(lambda: k.output().count("player: opened " + path) == 1, 60), k.output()[-2000:])

    def assert_plays(self, k, name, shot):
        colour, tone = CLIPS[name]
        self.assertTrue(wait_for(lambda: colour_on_screen(k.x.shot("handover/" + shot), colour), 60),
                        "no %s picture on screen" % colour)
        # The disk driver writes its file anew at each open of the device: what it holds is the new file's sound.
        # A second of it, past the start-up fade.
        self.assertTrue(wait_for(lambda: os.path.getsize(self.audio) > 2 * 192000, 60), k.output()[-2000:])
        self.assertAlmostEqual(tone_frequency(self.audio), tone, delta=30)

    def test_a_file_handed_to_a_fresh_window_plays_over_the_library(self):
        k = self.start([])
        self.hand_over(k, "red.mp4")
        self.assert_plays(k, "red.mp4", "fresh")
        k.click("closeButton")
        k.wait("fileView")
        k.x.shot("handover/fresh-closed")
        self.assertIsNotNone(k.find("folderButton"))

    def test_a_file_handed_over_while_another_plays_takes_over(self):
        k = self.start([os.path.join(self.media, "red.mp4")])
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 60), k.output()[-2000:])
        self.assert_plays(k, "red.mp4", "first")
        self.hand_over(k, "blue.mp4")
        self.assert_plays(k, "blue.mp4", "second")

    def test_a_file_handed_to_a_window_slow_to_answer_plays_there_only(self):
        k = self.start([])  # its hand-over channel listens before its window shows
        path = os.path.join(self.media, "red.mp4")
        log = os.path.join(k.home, "second.out")
        # The running window is held (as a busy machine or a keyring prompt may hold it) past the second start's
        # wait for an answer.
        os.kill(k.proc.pid, signal.SIGSTOP)
        try:
            with open(log, "w") as out:
                second = subprocess.Popen([window.KESTREL, path], env=k.env, stdout=out, stderr=subprocess.STDOUT)
            self.addCleanup(lambda: second.poll() is None and second.kill())
            said = lambda: open(log, errors="replace").read()  # noqa: E731
            self.assertTrue(wait_for(lambda: "Waiting for the running Kestrel" in said() or "not available" in said()
                                     or second.poll() is not None, 60), said())
        finally:
            os.kill(k.proc.pid, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: second.poll() is not None, 60), "the second start opened a window: " + said())
        self.assertEqual(second.returncode, 0, said())
        self.assertIn("handed over 1 URL", said())
        self.assertTrue(wait_for(lambda: "player: opened " + path in k.output(), 60), k.output()[-2000:])
        self.assert_plays(k, "red.mp4", "slow-receiver")
        self.assertEqual(k.output().count("player: opened " + path), 1, k.output()[-2000:])


if __name__ == "__main__":
    unittest.main()
