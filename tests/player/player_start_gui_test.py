#!/usr/bin/env python3
"""How a file starts in the real `kestrel` under a window manager (openbox): a new user's .mp4 (a fresh home, no
settings) plays in software mode where the system player has no hardware decoder (none here), while the hardware
mode chosen by hand still plays it through the system player; and a file resumed at 12 s, in every decoding mode,
shows the time of its stored position once it plays, never its start, and the picture of that time. Screenshots:
<build>/screenshots/start/*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg, psnr, seconds  # noqa: E402
from player_resume_gui_test import Player, store  # noqa: E402

wait_for = window.wait_for
CLIP_W, CLIP_H = 480, 270
NEW_USER = ("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")


class Starts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-start-media-")
        for ext in ("mp4", "mkv"):
            # The hue turns 9 degrees a second: every part of the picture tells its time, whatever lies over it.
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=10:duration=40,hue=h=9*t" % (CLIP_W, CLIP_H),
                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=40", "-ac", "2", "-c:v",
                   "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest",
                   os.path.join(cls.media, "clip." + ext))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def start(self, name, decode_mode=None, resume_at=0):
        """The program on the clip in a new user's home; the decoding mode and a stored position only when given."""
        clip = os.path.join(self.media, name)
        home = tempfile.mkdtemp(prefix="kestrel-start-")
        self.addCleanup(shutil.rmtree, home, True)
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        if decode_mode is not None or resume_at:
            os.makedirs(docs)
        if decode_mode is not None:
            store(docs, "set", "decodeMode", str(decode_mode))
        if resume_at:
            store(docs, "fileinfo", "add", clip, "playPosition", str(resume_at), "duration", "40")
        # KESTREL_HLS_PORT=0: the loopback stream of hybrid mode takes free ports.
        k = window.Kestrel(x, home, "pad", [clip], env={"HOME": home, "KESTREL_HLS_PORT": "0"}, unset=NEW_USER)
        self.addCleanup(k.stop)
        return k, clip, home

    def picture_psnr(self, k, clip, home, at, shot):
        """PSNR of the picture on screen against the clip's frame within the second the label `at` names (the left
        four fifths of it: the right-hand panel may lie over the rest)."""
        png = k.x.shot("start/" + shot)
        player = k.find("player")
        if not player:
            return 0
        vx, vy, vw, vh = player["visible"]
        pw, ph = vw, vw * CLIP_H // CLIP_W
        if ph > vh:
            pw, ph = vh * CLIP_W // CLIP_H, vh
        cw = pw * 4 // 5
        crop, ref = os.path.join(home, "crop.png"), os.path.join(home, "ref.png")
        subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (cw, ph, vx + (vw - pw) // 2, vy + (vh - ph) // 2),
                        "+repage", crop], check=True)
        best = 0
        for d in (0.0, 0.3, 0.6, 0.9):
            ffmpeg("-ss", "%.2f" % (at + d), "-i", clip, "-frames:v", "1", "-vf",
                   "scale=%d:%d,crop=%d:%d:0:0" % (pw, ph, cw, ph), ref)
            best = max(best, psnr(crop, ref))
        return best

    def test_a_new_users_mp4_plays_in_software_mode_and_the_hardware_choice_keeps_the_system_player(self):
        for decode_mode, view in ((None, "renderView"), (1, "hwView")):
            with self.subTest(decode_mode=decode_mode):
                k, clip, home = self.start("clip.mp4", decode_mode)
                p = Player(k, clip)
                shown = wait_for(lambda: p.visible(lambda w: w["name"] == view), 10)
                k.x.shot("start/mp4-%s" % view)
                self.assertTrue(shown, "not played through %s: %s" % (view, [w["name"] for w in k.widgets()]))
                p.pause()
                t = p.time()
                self.assertGreater(self.picture_psnr(k, clip, home, t, "mp4-%s-paused" % view), 20)
                k.stop()

    def test_a_resumed_file_shows_its_time_and_then_its_picture(self):
        for name, decode_mode, view in (("clip.mkv", 2, "renderView"), ("clip.mkv", 1, "hwView"),
                                        ("clip.mp4", 1, "hwView")):
            with self.subTest(name=name, decode_mode=decode_mode):
                k, clip, home = self.start(name, decode_mode, resume_at=12)
                if not wait_for(lambda: "player: opened" in k.output(), 60):
                    k.x.shot("start/resume-not-opened")
                    raise AssertionError("not opened: " + k.output()[-2000:])
                self.assertTrue(wait_for(lambda: k.find(view), 10), "%s not shown" % view)
                # The time shows 00:00 until playing starts; from then on it is the stored position's (a key picture
                # at most 1 s before it) or later, never the file's start again; and the picture of that time comes.
                times = []

                def picture_there():
                    label = (k.find("currentTimeLabel") or {}).get("text") or ""
                    if not label:
                        return False
                    t = seconds(label)
                    times.append(t)
                    return 10 <= t <= 30 and self.picture_psnr(k, clip, home, t, "resumed-%s-%d" % (
                        view, decode_mode)) > 20

                there = wait_for(picture_there, 40)
                shown = [t for t in times if t > 0]
                self.assertTrue(shown, "the time never moved from 00:00: %s" % times)
                self.assertGreaterEqual(min(shown), 10, "times shown after the open: %s" % times)
                self.assertEqual(times[times.index(shown[0]):], shown, "back to 00:00: %s" % times)
                self.assertTrue(there, "the picture of the resumed time never came: %s" % times)
                k.stop()


if __name__ == "__main__":
    unittest.main()
