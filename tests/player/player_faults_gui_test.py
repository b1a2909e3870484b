#!/usr/bin/env python3
"""The player screen's answers where it used to go wrong, in the real `kestrel` on a tablet screen under openbox, with
a fresh home and its default Documents (no KESTREL_DOCUMENTS), driven by xdotool through the library:

- a broken video under 100 KB (which the library's size rule leaves out of the play list) takes the failed-open
  path: "This file cannot be played." and the library comes back, as it does for a large broken file;
- a video whose subtitle file is over 8 MiB plays, and the screen says why the subtitle is not shown;
- a paused seek into the last 10 s lands 10 s before the end (a clip shorter than 10 s at its start), and the time
  label says where the picture is;
- the tablet's music layout shows the speed under its speed button.
Each step waits on what the window shows (the program's widget map), with generous upper bounds. Screenshots:
<build>/screenshots/faults/*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg, psnr  # noqa: E402
from player_resume_gui_test import Player, store  # noqa: E402

wait_for = window.wait_for
GUARD = 60  # seconds: an upper bound for a loaded machine, never a pace
CLIP_W, CLIP_H = 480, 270
CANNOT_PLAY = "This file cannot be played."
SUBTITLE_TOO_LARGE = "This subtitle file is larger than 8 MiB and cannot be read."


def clip(path, duration):
    # The hue turns 12 degrees a second: every part of the picture tells its time.
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=10:duration=%d,hue=h=12*t" % (CLIP_W, CLIP_H, duration),
           "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=%d" % duration, "-ac", "2",
           "-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest", path)


def inside(rect, outer):
    x, y, w, h = rect
    ox, oy, ow, oh = outer
    return ox <= x and oy <= y and x + w <= ox + ow and y + h <= oy + oh


class PlayerFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestrel-faults-")
        docs = cls.docs = os.path.join(cls.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        with open("/dev/urandom", "rb") as r:
            noise = r.read(300 * 1024)
        for name, size in (("broken.mkv", 50 * 1024), ("large-broken.mkv", 300 * 1024)):
            with open(os.path.join(docs, name), "wb") as f:
                f.write(noise[:size])
        clip(os.path.join(docs, "film.mp4"), 30)
        clip(os.path.join(docs, "short.mp4"), 8)
        # 9 MiB of well-formed SubRip cues: only its size is wrong.
        with open(os.path.join(docs, "film.srt"), "w") as f:
            n, size = 0, 0
            while size <= 9 << 20:
                n += 1
                cue = "%d\n00:00:%02d,000 --> 00:00:%02d,500\nline %d\n\n" % (n, n % 30, n % 30, n)
                f.write(cue)
                size += len(cue)
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=12", "-b:a", "128k",
               os.path.join(docs, "song.mp3"))
        store(docs, "set", "decodeMode", "2")  # software decoding: the seek case reads the core's clock
        cls.x = window.XServer(768, 1024)
        cls.k = window.Kestrel(cls.x, cls.home, "pad", default_documents=True)
        cls.k.click(text="Library")
        cls.k.wait("title", text="film.mp4", timeout=GUARD)

    @classmethod
    def tearDownClass(cls):
        cls.k.stop()
        cls.x.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def shot(self, name):
        return self.x.shot("faults/" + name)

    def settled(self, name):
        """The widget once it stands still (two looks at the map agree)."""
        last = [None]

        def still():
            w = self.k.find(name)
            same = w is not None and last[0] is not None and w["visible"] == last[0]["visible"]
            last[0] = w
            return w if same else None

        return wait_for(still, GUARD, step=0.3)

    def library_shown(self):
        return self.k.find("title", text="film.mp4") and not self.k.find("closeButton")

    def alert(self):
        w = self.k.find("message")
        return w["text"] if w else None

    def opened(self):
        return self.k.output().count("player: opened")

    def open_entry(self, name):
        self.assertTrue(wait_for(self.library_shown, GUARD), "the library is not shown")
        self.k.click("title", text=name)

    def play_entry(self, name):
        """Opens a library entry and gives its player once it has opened; film.mp4 says first (each time) that its
        subtitle is not read."""
        before = self.opened()
        self.open_entry(name)
        if name == "film.mp4":
            self.assertTrue(wait_for(lambda: self.alert() == SUBTITLE_TOO_LARGE, GUARD), self.k.output()[-2000:])
            self.k.click("alertButton0")
        p = Player.__new__(Player)
        p.k, p.x, p.clip, p.opened = self.k, self.x, os.path.join(self.docs, name), before
        p.wait_opened(GUARD)
        return p

    def close_player(self):
        self.k.click("closeButton", timeout=GUARD)
        self.assertTrue(wait_for(self.library_shown, GUARD), "the player did not close")

    def test_1_a_broken_file_is_reported_whatever_its_size(self):
        for name in ("broken.mkv", "large-broken.mkv"):
            with self.subTest(name):
                self.open_entry(name)
                said = wait_for(lambda: self.alert() == CANNOT_PLAY, GUARD)
                self.shot("broken-" + name)
                self.assertTrue(said, self.k.output()[-2000:])
                self.k.click("alertButton0")
                self.assertTrue(wait_for(self.library_shown, GUARD), "the empty player stayed")
                self.assertFalse(wait_for(self.alert, 1), "the alert stayed")

    def test_2_a_subtitle_file_too_large_is_said_on_screen(self):
        self.open_entry("film.mp4")
        said = wait_for(lambda: self.alert() == SUBTITLE_TOO_LARGE, GUARD)
        self.shot("subtitle-too-large")
        self.assertTrue(said, self.k.output()[-2000:])
        panel = self.k.find("panel")["visible"]
        self.assertTrue([w for w in self.k.find_all("title", text="film.srt") if inside(w["visible"], panel)],
                        "the alert names the subtitle file")
        self.k.click("alertButton0")
        # The film plays on without it.
        p = Player.__new__(Player)
        p.k, p.x, p.clip, p.opened = self.k, self.x, os.path.join(self.docs, "film.mp4"), 0
        p.wait_opened(GUARD)
        t0 = p.time()
        self.assertTrue(wait_for(lambda: p.time() > t0, GUARD), "the film does not play")
        self.close_player()

    def test_3_a_paused_seek_near_the_end_shows_where_the_picture_is(self):
        # (clip, where the finger leaves the seek bar, where the picture lands)
        for name, fraction, landed in (("film.mp4", 0.95, 20), ("short.mp4", 0.75, 0)):
            with self.subTest(name):
                p = self.play_entry(name)
                p.pause()
                p.drag_to(fraction)
                # The label settles on the picture's time (the drag left it at the finger's).
                settled = wait_for(lambda: abs(p.time() - landed) <= 1.5, GUARD)
                self.shot("paused-seek-" + name)
                self.assertTrue(settled, "label at %s s, the picture at %d s" % (p.time(), landed))
                self.assertFalse(p.shows_playing())
                # The picture of that time comes (a busy machine draws late).
                found = []
                wait_for(lambda: found.append(self.picture_psnr(p, landed, "paused-seek-picture-" + name)) or
                         found[-1] > 20, GUARD, step=0.3)
                self.assertGreater(found[-1], 20, "the picture is not the clip's frame at %d s" % landed)
                self.close_player()

    def picture_psnr(self, p, at, name):
        """How closely the paused picture matches the clip's frame at `at` s (the best of the next second)."""
        shot = self.shot(name)
        vx, vy, vw, vh = self.k.wait("player")["visible"]
        pw, ph = vw, vw * CLIP_H // CLIP_W
        if ph > vh:
            pw, ph = vh * CLIP_W // CLIP_H, vh
        cw = pw * 4 // 5  # the right-hand panel may lie over the rest
        crop, ref = os.path.join(self.home, "crop.png"), os.path.join(self.home, "ref.png")
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (cw, ph, vx + (vw - pw) // 2, vy + (vh - ph) // 2),
                        "+repage", crop], check=True)
        best = 0
        for d in (0.0, 0.3, 0.6, 0.9):
            ffmpeg("-ss", "%.2f" % (at + d), "-i", p.clip, "-frames:v", "1", "-vf",
                   "scale=%d:%d,crop=%d:%d:0:0" % (pw, ph, cw, ph), ref)
            best = max(best, psnr(crop, ref))
        return best

    def test_4_the_music_layout_shows_its_speed(self):
        self.open_entry("song.mp3")
        button = self.settled("speedPopupButton")
        self.assertTrue(button, "no speed button in the music layout")
        label = wait_for(lambda: self.k.find("speedLabel3"), GUARD)
        self.shot("music-speed-100")
        self.assertTrue(label, "the speed label is not shown")
        self.assertEqual(label["text"].lower(), "1.00x")
        self.k.click_widget(button)
        # The popup slides in: press once it stands still, and each step once the last has shown.
        increase = self.settled("speedIncrease")
        self.assertTrue(increase, "no speed popup")
        for step in ("1.10x", "1.20x", "1.30x"):
            self.k.click_widget(increase)
            shown = wait_for(lambda: (self.k.find("speedLabel3") or {}).get("text", "").lower() == step, GUARD)
            self.shot("music-speed-" + step)
            self.assertTrue(shown, "%s: %s" % (step, self.k.find("speedLabel3")))
        lx, ly, lw, lh = self.k.find("speedLabel3")["visible"]
        bx, by, bw, bh = button["visible"]
        self.assertTrue(bx <= lx + lw // 2 <= bx + bw and ly >= by, "the label is not under its button")


if __name__ == "__main__":
    unittest.main(verbosity=2)
