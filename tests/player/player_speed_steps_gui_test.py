#!/usr/bin/env python3
"""Quick presses of the speed popup's "+" and "-" in the system-player modes of the real `kestrel` (a fresh home with
the hardware decoding mode stored, the default Documents, openbox, xdotool): the .mp4 plays through the system
player, the .mkv in hybrid mode. From 1.00x ten presses of "+" as a quick hand makes them, then from 2.00x ten of "-";
meanwhile the picture goes on (its frame index, drawn into the clip, read from screen grabs) and so does the sound
(the monitor of a PulseAudio null sink, recorded), and the picture never goes back; afterwards the popup says 2.00x
(1.00x), the picture moves on and plays at about twice (once) the pace, and sound is heard. Then, paused, the speed
is set to 1.50x: the play goes on from where the picture stood, at that pace. No speed change is a flushing seek of
the system player's pipeline, which holds the picture and has the sound wait for it: GStreamer's debug log of the
program (its event category) shows no flush from the first press on.
Screenshots: <build>/screenshots/player/speed-steps/*.png."""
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
sys.path.insert(0, os.path.join(HERE, "..", "engine"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from av_sync_gui_test import NullSink  # noqa: E402
from player_app_gui_test import ffmpeg  # noqa: E402
from player_resume_gui_test import Player, store  # noqa: E402

wait_for = window.wait_for
CLIP_W, CLIP_H, FPS = 480, 270, 25
# The clip's sound is a sweep: Hz, and Hz per second of media.
SWEEP_FROM, SWEEP_PER_SECOND = 300, 60
BLOCKS, BITS = 16, 12
# The frame index as 16 blocks in a row across the left half of the picture, a little above its middle (the popup
# and the side panel lie elsewhere): a white and a black reference block, 12 bits, a parity block and its inverse.
ROW_X, ROW_Y, ROW_H = 0.02, 0.30, 0.08


def index_filter():
    bit = "mod(floor(n/%d)\\,2)"
    parity = "mod(%s\\,2)" % "+".join(bit % (1 << b) for b in range(BITS))
    w = "iw*%.4f" % (0.5 / BLOCKS)

    def box(k, color, enable=None):
        s = ",drawbox=x=iw*%.4f+%s*%d:y=ih*%.2f:w=%s+1:h=ih*%.2f:color=%s:t=fill" % (ROW_X, w, k, ROW_Y, w, ROW_H,
                                                                                       color)
        return s + (":enable='%s'" % enable if enable else "")

    f = "drawbox=x=iw*%.4f:y=ih*%.2f:w=iw*0.5:h=ih*%.2f:color=black:t=fill" % (ROW_X, ROW_Y, ROW_H)
    f += box(0, "white")
    for b in range(BITS):
        f += box(b + 1, "white", bit % (1 << b))
    f += box(13, "white", parity) + box(14, "white", "eq(%s\\,0)" % parity)
    return f


def decode_index(grey):
    """The index from a row of grey values across the block row; None for a blend of two pictures or no row."""
    n = len(grey)
    v = []
    for k in range(BLOCKS):
        part = grey[int((k + 0.3) * n / BLOCKS):int((k + 0.7) * n / BLOCKS)]
        v.append(sum(part) / max(1, len(part)))
    white, black = v[0], v[15]
    if white - black < 80:
        return None
    mid = (white + black) / 2
    if any(abs(x - mid) < 0.3 * (white - black) for x in v):
        return None
    bits = [x > mid for x in v]
    index = sum(bits[b + 1] << b for b in range(BITS))
    parity = sum(bits[1:13]) % 2
    if bits[13] != parity or bits[14] == parity:
        return None
    return index


class Grabs:
    """ffmpeg's x11grab of two rows through the block row, each grab's index with the time it arrived."""

    def __init__(self, display, rect):
        x, y, w, h = rect
        self.w = w & ~1
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "50",
             "-video_size", "%dx2" % self.w, "-i", "%s+%d,%d" % (display, x, y), "-f", "rawvideo", "-pix_fmt",
             "gray", "pipe:1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.seen = []  # (time, index or None)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        size = self.w * 2
        while True:
            data = self.proc.stdout.read(size)
            if len(data) < size:
                return
            grey = [(data[i] + data[self.w + i]) / 2 for i in range(self.w)]
            with self.lock:
                self.seen.append((time.time(), decode_index(grey)))

    def between(self, t0, t1):
        with self.lock:
            return [i for t, i in self.seen if t0 <= t <= t1 and i is not None]

    def steps_back(self, t0, t1):
        """Where the picture went back between t0 and t1 (seconds after t0): an index below one shown before it, in
        two grabs in a row (one grab read wrong is no step)."""
        with self.lock:
            seen = [(t, i) for t, i in self.seen if t0 <= t <= t1 and i is not None]
        back, top = [], -1
        for (t, i), (_, j) in zip(seen, seen[1:]):
            if i < top and j < top:
                back.append((round(t - t0, 2), top, i))
                top = max(i, j)
            top = max(top, i)
        return back

    def last(self):
        with self.lock:
            for t, i in reversed(self.seen):
                if i is not None:
                    return t, i
        return None

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.thread.join(10)


class Recording:
    """The null sink's monitor, recorded by parec: 10 ms pieces, each with the time it arrived and whether it was
    loud."""

    def __init__(self, sink):
        self.proc = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                      "--latency-msec=10", "-d", "probe.monitor"], env=dict(os.environ, **sink.env),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pieces = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            data = self.proc.stdout.read(960)
            if len(data) < 960:
                return
            loud = max(abs(int.from_bytes(data[i:i + 2], "little", signed=True)) for i in range(0, 960, 2)) > 1000
            with self.lock:
                self.pieces.append((time.time(), loud))

    def stops(self, t0, t1):
        """When the sound stopped between t0 and t1 (seconds after t0), once per run of silent pieces."""
        with self.lock:
            pieces = [(t, loud) for t, loud in self.pieces if t0 <= t <= t1]
        return [round(t - t0, 2) for i, (t, loud) in enumerate(pieces) if not loud and (i == 0 or pieces[i - 1][1])]

    def heard(self, t0, t1):
        with self.lock:
            return any(loud for t, loud in self.pieces if t0 <= t <= t1)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.thread.join(10)


class SpeedSteps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "import", "ffmpeg", "pulseaudio", "parec"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup installs it)")
        cls.media = tempfile.mkdtemp(prefix="kestrel-speed-steps-media-")
        cls.clips = {}
        for ext in ("mp4", "mkv"):
            # 60 s: long enough for the presses and a while at twice the speed (the loopback server makes no stream
            # of a short Matroska file).
            path = os.path.join(cls.media, "steps." + ext)
            sweep = "aevalsrc='0.5*sin(2*PI*(%d*t+%d*t*t))':s=48000:d=60" % (SWEEP_FROM, SWEEP_PER_SECOND // 2)
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d:duration=60" % (CLIP_W, CLIP_H, FPS),
                   "-f", "lavfi", "-i", sweep, "-vf", index_filter(), "-c:v", "libx264", "-g", "25", "-pix_fmt",
                   "yuv420p", "-c:a", "aac", "-shortest", path)
            cls.clips[ext] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def start(self, clip, mode, sink):
        home = tempfile.mkdtemp(prefix="kestrel-speed-steps-")
        self.addCleanup(shutil.rmtree, home, True)
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        docs = os.path.join(home, ".local/share/kestrel/Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", "1")
        # GStreamer's log of every event made: a flushing seek makes flush-start events.
        self.gst_log = os.path.join(home, "gst.log")
        k = window.Kestrel(x, home, "pad", [clip],
                           env=dict(sink.env, HOME=home, KESTREL_HLS_PORT="0", GST_DEBUG="GST_EVENT:5",
                                    GST_DEBUG_FILE=self.gst_log, GST_DEBUG_NO_COLOR="1"),
                           unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        p = Player(k, clip)
        p.check_mode(mode)
        return p

    def gst_log_size(self):
        return os.path.getsize(self.gst_log) if os.path.exists(self.gst_log) else 0

    def flushes_since(self, offset):
        """The flush-start events the pipeline made after `offset` bytes of the log."""
        with open(self.gst_log, "rb") as f:
            f.seek(offset)
            return [line.decode(errors="replace").strip() for line in f if b" flush-start " in line]

    def row_rect(self, p):
        """Where the block row lies on screen: the picture fitted into the player's view, centred."""
        vx, vy, vw, vh = p.k.wait("player")["visible"]
        pw, ph = vw, vw * CLIP_H // CLIP_W
        if ph > vh:
            pw, ph = vh * CLIP_W // CLIP_H, vh
        x0, y0 = vx + (vw - pw) // 2, vy + (vh - ph) // 2
        return (x0 + int(pw * ROW_X), y0 + int(ph * (ROW_Y + ROW_H / 2)), pw // 2, 2)

    def open_speed_popup(self, p, name="speedIncrease"):
        """The popup's button, once the popup is open."""
        def shown():
            if p.k.find(name):
                return True
            button = p.k.find("speedButton")
            if button:
                p.k.click_widget(button)
            else:  # the bars hid themselves: a tap on the picture shows them
                vx, vy, vw, vh = p.k.wait("player")["visible"]
                p.x.pointer_to(vx + vw // 3, vy + vh * 3 // 4)
                p.x.xdotool("click", "1")
            return wait_for(lambda: p.k.find(name), 3)
        self.assertTrue(wait_for(shown, 60, 0.5), "the speed popup never opened")
        # Where it stays once the popup has come in: the presses all go to that point.
        return p.k.settled(name)

    def presses(self, p, grabs, sound, button, presses, speed, mode, pace_ok):
        """Presses the button `presses` times as a quick hand does; the popup then says `speed`, and the picture's
        pace over the 100 pictures after is `pace_ok`."""
        # A quick hand: a press every 0.1 s (one xdotool run makes them all, at its own pace).
        x, y, w, h = button["visible"]
        p.x.pointer_to(x + w // 2, y + h // 2)
        logged = self.gst_log_size()
        self.assertGreater(logged, 0, "GStreamer's log shows no events")
        before = time.time()
        p.x.xdotool("click", "--repeat", str(presses), "--delay", "100", "1")
        last = time.time()
        times = [before + (last - before) * i / (presses - 1) for i in range(presses)]
        name = "%s-%s" % (mode, speed.replace(".", ""))
        # The popup and the side panel say the speed asked for.
        p.k.wait("label", text=speed, timeout=60)
        p.k.wait("speedLabel1", text=speed, timeout=60)
        p.x.shot("player/speed-steps/%s-pressed" % name)
        # Over the second half of the presses the picture went on and so did the sound (each step a seek of the
        # pipeline stood the picture still, and the sound waited for it, through all of them).
        half = times[presses // 2]
        shown = grabs.between(half, last)
        self.assertGreater(len(set(shown)), 1, "the picture stood still during the presses: %s" % shown)
        # The sound went on through the presses: heard between every two of them, and not stopped at each (the steps
        # had the sound wait for the picture after every press; in hybrid mode through most of them). A loaded
        # machine may drop a piece of sound now and then, never at every press.
        wait_for(lambda: sound.pieces and sound.pieces[-1][0] > last, 60)
        timing = "presses at %s s\n%s" % ([round(t - times[0], 2) for t in times], p.k.output()[-3000:])
        for a, b in zip(times, times[1:]):
            self.assertTrue(sound.heard(a, b), "no sound between the presses at %.2f and %.2f s; %s" % (
                a - times[0], b - times[0], timing))
        stops = sound.stops(times[0], last)
        self.assertLess(len(stops), presses // 2, "the sound stopped at %s s; %s" % (stops, timing))

        # Afterwards it plays at the new pace, picture and sound: 100 pictures (4 s of media) take about two seconds
        # at 2x, four at 1x.
        t0, i0 = wait_for(lambda: (lambda g: g if g and g[0] > last + 2.5 else None)(grabs.last()), 30)
        self.assertTrue(wait_for(lambda: grabs.last()[1] >= i0 + 100, 30), "the picture stands still after")
        t1, i1 = grabs.last()
        # The new speed takes the picture on from where it stood (a flushing seek of the pipeline for the rate
        # stepped the hybrid picture back a few pictures, and held it).
        self.assertEqual(grabs.steps_back(times[0], t1), [],
                         "the picture went back (s after the first press, from, to); %s" % timing)
        pace = (i1 - i0) / FPS / (t1 - t0)
        self.assertTrue(pace_ok(pace), "played at %.2fx after the presses to %s" % (pace, speed))
        self.assertTrue(wait_for(lambda: sound.heard(t1, time.time()), 60), "no sound after the presses")
        # No step was a flushing seek of the pipeline.
        self.assertEqual(self.flushes_since(logged), [], "the speed change flushed the pipeline")
        p.x.shot("player/speed-steps/%s-after" % name)

    def press_play_until(self, p, playing):
        """Presses the play button until the player plays (or is paused): a tap that closes the open popup is
        taken by the popup."""
        for _ in range(3):
            if p.shows_playing() == playing:
                return
            p.press_play()
            wait_for(lambda: p.shows_playing() == playing, 3)
        self.assertEqual(p.shows_playing(), playing, "the play button did not take the press")

    def change_while_paused(self, p, grabs, sound, mode):
        """Paused, the speed is set to 1.50x; played again, the picture goes on from where it stood at that pace."""
        self.press_play_until(p, playing=False)
        logged = self.gst_log_size()
        plus = self.open_speed_popup(p)
        x, y, w, h = plus["visible"]
        p.x.pointer_to(x + w // 2, y + h // 2)
        p.x.xdotool("click", "--repeat", "5", "--delay", "100", "1")
        p.k.wait("label", text="1.50x", timeout=60)
        held = grabs.last()
        self.press_play_until(p, playing=True)
        played = time.time()
        t0, i0 = wait_for(lambda: (lambda g: g if g and g[0] > played + 2.5 else None)(grabs.last()), 30)
        self.assertTrue(wait_for(lambda: grabs.last()[1] >= i0 + 100, 30), "the picture stands still after the play")
        t1, i1 = grabs.last()
        self.assertEqual(grabs.steps_back(held[0], t1), [], "the picture went back at the play")
        pace = (i1 - i0) / FPS / (t1 - t0)
        self.assertTrue(1.2 < pace < 1.8, "played at %.2fx after a change to 1.50x while paused" % pace)
        self.assertTrue(wait_for(lambda: sound.heard(t1, time.time()), 60), "no sound after the play")
        self.assertEqual(self.flushes_since(logged), [], "the play at the new speed flushed the pipeline")
        p.x.shot("player/speed-steps/%s-paused-change" % mode)

    def test_quick_presses_keep_the_picture_and_sound_going(self):
        sink = NullSink(self.media)
        self.addCleanup(sink.close)
        presses = 10
        for mode, ext in (("system", "mp4"), ("hybrid", "mkv")):
            with self.subTest(mode=mode):
                p = self.start(self.clips[ext], "hybrid" if mode == "hybrid" else "system", sink)
                grabs = Grabs(p.x.display, self.row_rect(p))
                self.addCleanup(grabs.close)
                sound = Recording(sink)
                self.addCleanup(sound.close)
                if not p.shows_playing():
                    p.press_play()
                # Playing: the picture moves on and sound is heard.
                first = wait_for(grabs.last, 30)
                self.assertTrue(first, "no frame index on screen")
                self.assertTrue(wait_for(lambda: grabs.last()[1] != first[1], 30), "the picture stands still")
                plus = self.open_speed_popup(p)
                self.assertEqual(p.k.wait("label")["text"], "1.00x")
                start = time.time()
                self.assertTrue(wait_for(lambda: sound.heard(start, time.time()), 30), "no sound before the presses")
                p.x.shot("player/speed-steps/%s-popup" % mode)

                self.presses(p, grabs, sound, plus, presses, "2.00x", mode, lambda pace: pace > 1.4)
                self.presses(p, grabs, sound, self.open_speed_popup(p, "speedDecrease"), presses, "1.00x", mode,
                             lambda pace: pace < 1.4)
                self.change_while_paused(p, grabs, sound, mode)
                grabs.close()
                sound.close()
                p.k.stop()


if __name__ == "__main__":
    unittest.main()
