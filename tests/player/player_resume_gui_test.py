#!/usr/bin/env python3
"""Where a file starts again, in every decoding mode, in the real `kestrel` under a window manager (openbox), driven
by xdotool: a 30 s clip plays to its end, the play button replays it from 0 (showing playing, the seek bar moving,
the next press pausing), the seek bar then leaves it at about 14 s and the player closes; the record keeps that
position (and the file's own picture size), and the next start shows the picture and the time of that position.
Beside that: the system-player switch of the information popup keeps the position (software mode), and minimising
and restoring the window during hybrid playback keeps the picture and the time going. Screenshots:
<build>/screenshots/resume/*.png."""
import json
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

wait_for = window.wait_for
TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(window.BUILD, "tests", "tools"))
SCREENS = {"phone": (375, 667), "pad": (768, 1024)}
CLIP_W, CLIP_H = 480, 270


def store(docs, *args):
    return subprocess.run([os.path.join(TOOLS, "store-tool"), docs, *args], capture_output=True, text=True,
                          check=True).stdout


def record(docs, name):
    for r in json.loads(store(docs, "dump"))["fileInfo"]["records"]:
        if r["filename"] == name:
            return r
    return None


class Player:
    """The player screen of one run of the program."""

    def __init__(self, k, clip):
        self.k, self.x, self.clip = k, k.x, clip
        self.opened = 0
        self.wait_opened()

    def wait_opened(self, timeout=40):
        self.opened += 1
        if not wait_for(lambda: self.k.output().count("player: opened") >= self.opened, timeout):
            self.x.shot("resume/missing-open")
            running = self.k.proc.poll() is None
            raise AssertionError("not opened: " + self.k.output()[-2000:] + "\n" +
                                 (window.thread_stacks(self.k.proc.pid) if running else "(exited: %s)" % self.k.proc.poll()))
        time.sleep(1.0)

    def visible(self, pred):
        for w in self.k.widgets():
            if not w.get("window") and pred(w) and w["visible"][2] > 4 and w["visible"][3] > 4:
                return w
        return None

    def play_button(self):
        return self.visible(lambda w: "button_3_play" in w.get("image", ""))

    def shows_playing(self):
        return self.play_button()["image"].startswith("005_player_bottom_button_3_play1")

    def press_play(self):
        self.k.click_widget(self.play_button())

    def pause(self):
        """Pauses once the file really plays (the position timer moves the time label)."""
        t0 = self.time()
        if not wait_for(lambda: self.shows_playing() and self.time() != t0, 60):
            self.x.shot("resume/not-playing")
            raise AssertionError("not playing at %d s" % t0)
        self.press_play()
        assert wait_for(lambda: not self.shows_playing(), 60), "the press did not pause"
        time.sleep(0.5)

    def time(self):
        return seconds(self.k.find("currentTimeLabel")["text"])

    def check_mode(self, mode):
        """The picture comes from the software surface or from the system player's view, as the mode says."""
        name = "renderView" if mode == "software" else "hwView"
        if not wait_for(lambda: self.visible(lambda w: w["name"] == name), 60):
            self.x.shot("resume/wrong-mode")
            raise AssertionError("not played in %s mode: %s\n%s" % (mode, [w["name"] for w in self.k.widgets()],
                                                                   self.k.output()[-2000:]))

    def drag_to(self, fraction):
        """Drags the seek bar's thumb along the track, the finger staying on the bar, once the bar holds still (the
        player's screen may still be coming in)."""
        track = self.k.settled("backImage")
        thumb = self.k.wait("thumbImage")
        x0 = thumb["rect"][0] + thumb["rect"][2] // 2
        y = thumb["rect"][1] + thumb["rect"][3] // 2
        x1 = int(track["rect"][0] + fraction * (track["rect"][2] - 23)) + (x0 - thumb["rect"][0])
        self.x.pointer_to(x0, y)
        self.x.xdotool("mousedown", "1")
        at = x0
        for i in range(1, 9):
            step = x0 + (x1 - x0) * i // 8
            if step != at:
                self.x.xdotool("mousemove", "--sync", str(step), str(y))
                at = step
            time.sleep(0.05)
        self.x.xdotool("mouseup", "1")
        time.sleep(1.5)

    def check_picture(self, name, home, length=None):
        """The screenshot's picture is the clip's frame at the time label (paused), not its first frame; `length`, the
        clip's, bounds the times looked at. A busy machine draws late: shots are taken until the picture is there (a
        minute at most); the time it matched at."""
        vx, vy, vw, vh = self.k.wait("player")["visible"]
        pw, ph = vw, vw * CLIP_H // CLIP_W
        if ph > vh:
            pw, ph = vh * CLIP_W // CLIP_H, vh
        cw = pw * 4 // 5  # the right-hand panel may lie over the rest
        crop = os.path.join(home, "crop.png")
        refs = {}

        def frame(at):
            if length is not None:
                at = min(at, length - 0.15)
            at = round(max(0.0, at), 2)
            if at not in refs:
                refs[at] = os.path.join(home, "ref-%.2f.png" % at)
                ffmpeg("-ss", "%.2f" % at, "-i", self.clip, "-frames:v", "1", "-vf",
                       "scale=%d:%d,crop=%d:%d:0:0" % (pw, ph, cw, ph), refs[at])
            return refs[at]

        seen = {}

        def shown():
            t = self.time()
            shot = self.x.shot("resume/" + name)
            subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (cw, ph, vx + (vw - pw) // 2,
                                                                       vy + (vh - ph) // 2),
                            "+repage", crop], check=True)
            # The label follows the sound, which may lead the picture by a few tens of milliseconds before the two
            # are drawn together again: a label of 20 s can stand over the last picture of 19 s.
            seen.update(t=t, good=max(psnr(crop, frame(t + d)) for d in (-0.3, 0.0, 0.3, 0.6, 0.9)),
                        first=psnr(crop, frame(0.0)))
            return seen["good"] > 20 and seen["good"] > seen["first"] + 3

        wait_for(shown, 60, step=0.3)
        assert seen["good"] > 20 and seen["good"] > seen["first"] + 3, \
            "%s: picture at %d s: %.1f dB, first frame %.1f dB\n%s" % (name, seen["t"], seen["good"], seen["first"],
                                                                       self.k.output()[-12000:])
        return seen["t"]


class ResumeEverywhere(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-resume-media-")
        for ext in ("mp4", "mkv"):
            # The hue turns 12 degrees a second: every part of the picture tells its time, whatever lies over it.
            ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=10:duration=30,hue=h=12*t" % (CLIP_W, CLIP_H),
                   "-f", "lavfi",
                   "-i", "sine=frequency=1000:sample_rate=48000:duration=30", "-ac", "2", "-c:v", "libx264", "-g",
                   "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest",
                   os.path.join(cls.media, "clip." + ext))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def run_mode(self, mode, device, name, decode_mode, user_home=False, settings=()):
        """Play to the end, replay, leave at 14 s and close; then the next start. Gives the second run's screen."""
        clip = os.path.join(self.media, name)
        home = tempfile.mkdtemp(prefix="kestrel-resume-%s-" % mode)
        self.addCleanup(shutil.rmtree, home, True)
        x = window.XServer(*SCREENS[device])
        self.addCleanup(x.close)
        docs = os.path.join(home, ".local/share/kestrel/Documents") if user_home else os.path.join(home, "Documents")
        os.makedirs(docs, exist_ok=True)
        store(docs, "set", "decodeMode", str(decode_mode), *settings)

        def start():
            # KESTREL_HLS_PORT=0: the loopback stream of hybrid mode takes free ports. A user's home: nothing names
            # the program's folders.
            env, unset = {"KESTREL_HLS_PORT": "0"}, ()
            if mode == "hybrid":
                # What the system player's pipeline and its video output did, for a failure to show.
                env["QT_LOGGING_RULES"] = "qt.multimedia.player=true;qt.multimedia.gstvideorenderer=true"
            if user_home:
                env["HOME"] = home
                unset = ("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")
            k = window.Kestrel(x, home, device, [clip], env=env, unset=unset)
            self.addCleanup(k.stop)
            return Player(k, clip)

        p = start()
        p.check_mode(mode)
        # To the end: the seek stops 10 s before it, and the clip plays the rest.
        p.drag_to(1.0)
        self.assertTrue(wait_for(lambda: "player: reached the end" in p.k.output(), 30), p.k.output()[-2000:])
        self.assertTrue(wait_for(lambda: not p.shows_playing(), 30), "the end shows the paused state")
        # The last picture stays (the system player rewinds its pipeline at the end and makes the first one again).
        p.check_picture("%s-end" % mode, home, length=30)
        # Replay: from 0, shown as playing, the seek bar moving; the next press pauses.
        p.press_play()
        self.assertTrue(wait_for(p.shows_playing, 30), "a replay shows the playing state")
        self.assertTrue(wait_for(lambda: p.time() <= 4, 30), "the replay starts from 0")
        a = p.time()
        moved = wait_for(lambda: p.time() > a, 30)
        x.shot("resume/%s-replay" % mode)
        self.assertTrue(moved, "the seek bar moves")
        p.press_play()
        self.assertTrue(wait_for(lambda: not p.shows_playing(), 30), "the next press pauses")
        # Paused at about 14 s and closed: the position counts again, though the file was played to its end.
        p.drag_to(14 / 30)
        if not wait_for(lambda: abs(p.time() - 14) <= 2, 30):
            x.shot("resume/%s-dragged" % mode)
            self.fail("the drag left the time at %d s, not about 14 s: %s" % (p.time(), p.k.output()[-3000:]))
        left = p.time()
        p.k.click("closeButton")
        self.assertTrue(wait_for(lambda: not p.k.find("closeButton"), 60), "the player stayed")
        p.k.stop()
        r = record(docs, name)
        self.assertAlmostEqual(r["playPosition"], left, delta=1.5)
        self.assertEqual(r["playDone"], 1.0)
        self.assertEqual((r["width"], r["height"]), (CLIP_W, CLIP_H), "the file's own size")

        # The next start: picture and time from the stored position, within a key-frame interval.
        p = start()
        p.check_mode(mode)
        p.pause()  # to compare the picture
        t = p.check_picture("%s-resumed" % mode, home)
        self.assertGreaterEqual(t, int(r["playPosition"]) - 1)
        self.assertLessEqual(t, r["playPosition"] + 3)
        return p, home

    def test_software_mode_and_the_system_player_switch(self):
        p, home = self.run_mode("software", "phone", "clip.mp4", 2)
        p.press_play()
        time.sleep(1.5)
        before = p.time()
        # The information popup's switch hands the file to the system player where it is.
        p.k.click("infoButton")
        p.k.click_settled("decodingSwitch")
        p.wait_opened()
        p.check_mode("system")
        p.pause()
        self.assertGreaterEqual(p.check_picture("software-switched", home), before - 1, "the switch restarted the file")

    def test_system_player_mode(self):
        self.run_mode("system", "pad", "clip.mp4", 1)

    def test_hybrid_mode_and_the_background(self):
        # A user's own home: ~/.local/share/kestrel/Documents.
        p, home = self.run_mode("hybrid", "pad", "clip.mkv", 1, user_home=True)
        p.press_play()
        time.sleep(2.0)
        before = p.time()
        # Minimised and restored, without playing on in the background: paused where it was, picture shown.
        p.k.background_and_back()
        p.wait_opened()
        # The reopened stream can take a while on a loaded machine: wait until it shows where it was.
        wait_for(lambda: p.time() > 0, 30)
        self.assertFalse(p.shows_playing())
        at = p.check_picture("hybrid-restored", home)
        self.assertAlmostEqual(at, before, delta=1.5)
        p.press_play()
        self.assertTrue(wait_for(p.shows_playing, 30))
        # The time moves on from where it was (back to 0 it would fall below).
        self.assertTrue(wait_for(lambda: p.time() != at, 30), "the time stands still")
        self.assertGreater(p.time(), at, "play after the return went back to 0")
        p.pause()
        p.check_picture("hybrid-played-on", home)

    def test_hybrid_mode_plays_on_in_the_background(self):
        clip = os.path.join(self.media, "clip.mkv")
        home = tempfile.mkdtemp(prefix="kestrel-resume-bg-")
        self.addCleanup(shutil.rmtree, home, True)
        x = window.XServer(*SCREENS["phone"])
        self.addCleanup(x.close)
        docs = os.path.join(home, "Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", "1", "useMultitasking", "1")
        k = window.Kestrel(x, home, "phone", [clip], env={"KESTREL_HLS_PORT": "0"})
        self.addCleanup(k.stop)
        p = Player(k, clip)
        p.check_mode("hybrid")
        time.sleep(2.0)
        before = p.time()
        k.background_and_back()
        p.wait_opened()
        # Back in front the file goes on from where the sound had got to: time and picture move on.
        a = p.time()
        self.assertTrue(wait_for(lambda: p.time() > a, 30), "the time stands still")
        self.assertTrue(p.shows_playing())
        self.assertGreaterEqual(a, before, "the return went back")
        p.pause()
        paused = p.check_picture("hybrid-background-restored", home)
        p.press_play()
        self.assertTrue(wait_for(lambda: p.time() != paused, 30), "the time stands still")
        self.assertGreater(p.time(), paused, "play after a pause went back to 0")


if __name__ == "__main__":
    unittest.main(verbosity=2)
