#!/usr/bin/env python3
"""The first second of playback in the real `kestrel` (a fresh home, the default Documents, openbox), in every decoding
mode, fresh and resumed at a kept position of 12 s, and in the system player's two modes handed to a running window
(a second `kestrel FILE`): watched from before the file is given, from the first picture on every picture is shown
(the frame index drawn into the clip, read from screen grabs) and the first click of the sound (one at every whole
second, on a picture boundary; the monitor of a PulseAudio null sink, recorded) is heard with its picture; no wait of
the start ended on its bound (the program says when one does). Screenshots:
<build>/screenshots/player/start-sync/*.png."""
import os
import re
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
from player_speed_steps_gui_test import CLIP_H, CLIP_W, FPS, ROW_H, ROW_X, ROW_Y, decode_index, index_filter  # noqa

wait_for = window.wait_for
NEW_USER = ("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")
PERIOD = 1.0 / FPS
GRAB_RATE = 100
RATE = 48000
LENGTH = 40  # s: hybrid mode's loopback server makes no stream of a short Matroska file
RESUME_AT = 12
KEYINT = 250  # a key picture every 10 s, as encoders make them: a start at 12 s finds none there
# The sound may come 45 ms before its picture and 125 ms after it. The watch can only make the sound look earlier than
# it is: a picture is seen up to one grab period after it came, and the null sink hands its sound to the monitor up to
# one of its blocks (the 10 ms the recorder asks for) before it is due. Both go to the early side's room; a click seen
# more than 125 ms after its picture was heard later still.
EARLY, LATE = 0.045 + 0.010 + 1.0 / GRAB_RATE, 0.125


class Grabs:
    """ffmpeg's x11grab of two rows through the block row, GRAB_RATE a second: each grab's index (None for a blend
    of two pictures or no picture) with the time it was taken (the grabber's own stamp, so a late reader on a busy
    machine does not move it)."""

    def __init__(self, display, rect):
        x, y, w, h = rect
        self.w = w & ~1
        self.proc = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-nostats", "-v", "info", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
             str(GRAB_RATE), "-video_size", "%dx2" % self.w, "-i", "%s+%d,%d" % (display, x, y), "-copyts",
             "-vf", "showinfo", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.indices, self.stamps = [], []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self.read_pictures, self.read_stamps)]
        for t in self.threads:
            t.start()

    def read_pictures(self):
        size = self.w * 2
        while True:
            data = self.proc.stdout.read(size)
            if len(data) < size:
                return
            grey = [(data[i] + data[self.w + i]) / 2 for i in range(self.w)]
            with self.lock:
                self.indices.append(decode_index(grey))

    def read_stamps(self):
        stamp = re.compile(rb"showinfo.* n: *\d+ pts:(\d+)")
        for line in self.proc.stderr:
            m = stamp.search(line)
            if m:
                with self.lock:
                    self.stamps.append(int(m.group(1)) / 1e6)

    def seen(self):
        """(time, index) of every grab so far, None where no index was read."""
        with self.lock:
            return list(zip(self.stamps, self.indices))

    def first(self, index):
        """When the picture `index` or a later one was first seen."""
        with self.lock:
            return next((t for t, i in zip(self.stamps, self.indices) if i is not None and i >= index), None)

    def highest(self):
        with self.lock:
            return max((i for i in self.indices if i is not None), default=None)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        for t in self.threads:
            t.join(10)


class Clicks:
    """The null sink's monitor, recorded by parec: when each click began, by the sample count from the recording's
    start (the pieces that came in with the least delay place it on the clock), so a late reader does not move it."""

    def __init__(self, sink):
        self.proc = subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=%d" % RATE, "--channels=1",
                                      "--latency-msec=10", "-d", "probe.monitor"], env=dict(os.environ, **sink.env),
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.samples = 0
        self.origin = None  # the clock time of sample 0
        self.onsets = []  # sample numbers where sound began after at least 0.2 s of silence
        self.quiet = RATE
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while True:
            data = self.proc.stdout.read(960)
            if len(data) < 960:
                return
            now = time.time()
            with self.lock:
                for i in range(0, 960, 2):
                    # A third of the click's height: the coder's pre-echo before it stays below.
                    if abs(int.from_bytes(data[i:i + 2], "little", signed=True)) > 6000:
                        if self.quiet >= RATE // 5:
                            self.onsets.append(self.samples + i // 2)
                        self.quiet = 0
                    else:
                        self.quiet += 1
                self.samples += 480
                origin = now - self.samples / RATE
                self.origin = origin if self.origin is None else min(self.origin, origin)

    def heard(self):
        """The clock times the clicks began."""
        with self.lock:
            return [self.origin + s / RATE for s in self.onsets]

    def until(self):
        with self.lock:
            return self.origin + self.samples / RATE if self.origin is not None else 0

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.thread.join(10)


def first_second(seen, from_index):
    """From the first grab that shows `from_index` or a later picture on: the pictures of the second after the first
    one shown that no grab saw, though the grabber looked often enough around them that a picture on screen for more
    than half its period could not hide (grabs late on a busy machine hide nothing), and when each was first seen."""
    first_seen = {}
    looks = []  # (time, index) of the grabs that read a picture, from the first one on
    for t, i in seen:
        if i is None or (not looks and i < from_index):
            continue
        looks.append((t, i))
        first_seen.setdefault(i, t)
    if not looks:
        return None, [], first_seen
    first = looks[0][1]
    never = []
    for (ta, a), (tb, b) in zip(looks, looks[1:]):
        if b > a + 1 and a < first + FPS and tb - ta <= 0.6 * PERIOD:
            never += [j for j in range(a + 1, min(b, first + FPS + 1)) if j not in first_seen]
    return first, never, first_seen


def due(first_seen, picture):
    """When the picture was due by the pictures shown from it on: the median of (first seen - its distance from it
    in periods) over it and the next five, so that a picture shown as a still before playing starts counts from where
    the playing put it; half a grab period earlier, as it came between two grabs."""
    times = sorted(first_seen[j] - (j - picture) * PERIOD for j in range(picture, picture + 6) if j in first_seen)
    return times[len(times) // 2] - 0.5 / GRAB_RATE if times else None


class StartSync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "import", "ffmpeg", "pulseaudio", "parec"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup installs it)")
        cls.media = tempfile.mkdtemp(prefix="kestrel-start-sync-media-")
        cls.clips = {}
        # A click of 30 ms at every whole second (a picture boundary at 25 pictures a second).
        click = "aevalsrc=if(lt(mod(t\\,1)\\,0.03)\\,0.6*sin(2*PI*1000*t)\\,0):s=%d:d=%d" % (RATE, LENGTH)
        for ext in ("mp4", "mkv"):
            path = os.path.join(cls.media, "start." + ext)
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d:duration=%d" % (CLIP_W, CLIP_H, FPS, LENGTH),
                   "-f", "lavfi", "-i", click, "-vf", index_filter(), "-c:v", "libx264", "-g", str(KEYINT),
                   "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest", path)
            cls.clips[ext] = path
        cls.sink = NullSink(cls.media)

    @classmethod
    def tearDownClass(cls):
        cls.sink.close()
        shutil.rmtree(cls.media, ignore_errors=True)

    def home(self, clip, decode_mode, resume):
        home = tempfile.mkdtemp(prefix="kestrel-start-sync-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        if decode_mode is not None or resume:
            os.makedirs(docs)
        if decode_mode is not None:
            store(docs, "set", "decodeMode", str(decode_mode))
        if resume:
            store(docs, "fileinfo", "add", clip, "playPosition", str(RESUME_AT), "duration", str(LENGTH))
        return home

    def launch(self, x, home, clip):
        """The program on the clip, or on no file (its library) when `clip` is None."""
        # KESTREL_HLS_PORT=0: the loopback stream of hybrid mode takes free ports.
        k = window.Kestrel(x, home, "pad", [clip] if clip else [],
                           env=dict(self.sink.env, HOME=home, KESTREL_HLS_PORT="0"), unset=NEW_USER)
        self.addCleanup(k.stop)
        return k

    def row_rect(self, k):
        """Where the block row lies on screen: the picture fitted into the player's view, centred."""
        vx, vy, vw, vh = k.wait("player")["visible"]
        pw, ph = vw, vw * CLIP_H // CLIP_W
        if ph > vh:
            pw, ph = vh * CLIP_W // CLIP_H, vh
        x0, y0 = vx + (vw - pw) // 2, vy + (vh - ph) // 2
        return (x0 + int(pw * ROW_X), y0 + int(ph * (ROW_Y + ROW_H / 2)), pw // 2, 2)

    def start_row(self, mode, ext, decode_mode, how):
        """The program on the clip with the grabber and the recorder running from before it starts (or, handed over,
        from before the second `kestrel FILE`); the place of the block row is learnt from an earlier start in the same
        mode (the screen's layout is the same every time)."""
        clip = self.clips[ext]
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        if (mode, ext) not in self.rects:
            k = self.launch(x, self.home(clip, decode_mode, False), clip)
            try:
                Player(k, clip).check_mode("software" if mode in ("automatic", "software") else "hybrid")
                self.rects[(mode, ext)] = self.row_rect(k)
            finally:
                k.stop()
        home = self.home(clip, decode_mode, how == "resumed")
        if how == "handed-over":
            k = self.launch(x, home, None)  # its window shows its first screen
        grabs = Grabs(x.display, self.rects[(mode, ext)])
        self.addCleanup(grabs.close)
        clicks = Clicks(self.sink)
        self.addCleanup(clicks.close)
        self.assertTrue(wait_for(lambda: grabs.seen() and clicks.until(), 20), "the grabber or the recorder is idle")
        if how == "handed-over":
            subprocess.run([window.KESTREL, clip], env=k.env, check=True, timeout=60, capture_output=True)
        else:
            k = self.launch(x, home, clip)
        return k, clip, grabs, clicks

    rects = {}

    # Each start is a test of its own: automatic (a new user's .mkv), software and hybrid mode on the .mkv, the system
    # player on the .mp4; fresh and resumed, and the system player's modes handed over.
    def test_automatic_fresh(self):
        self.check_start("automatic", "mkv", None, "fresh")

    def test_automatic_resumed(self):
        self.check_start("automatic", "mkv", None, "resumed")

    def test_software_fresh(self):
        self.check_start("software", "mkv", 2, "fresh")

    def test_software_resumed(self):
        self.check_start("software", "mkv", 2, "resumed")

    def test_system_player_fresh(self):
        self.check_start("system", "mp4", 1, "fresh")

    def test_system_player_resumed(self):
        self.check_start("system", "mp4", 1, "resumed")

    def test_system_player_handed_over(self):
        self.check_start("system", "mp4", 1, "handed-over")

    def test_hybrid_fresh(self):
        self.check_start("hybrid", "mkv", 1, "fresh")

    def test_hybrid_resumed(self):
        self.check_start("hybrid", "mkv", 1, "resumed")

    def test_hybrid_handed_over(self):
        self.check_start("hybrid", "mkv", 1, "handed-over")

    def check_start(self, mode, ext, decode_mode, how):
        k, clip, grabs, clicks = self.start_row(mode, ext, decode_mode, how)
        try:
            self.watch_start(k, clip, grabs, clicks, "%s-%s" % (mode, how), mode, how == "resumed")
        finally:
            # The next start's recording hears no other program.
            grabs.close()
            clicks.close()
            k.stop()
            k.x.close()

    def watch_start(self, k, clip, grabs, clicks, name, mode, resume):
        p = Player(k, clip)
        p.check_mode("software" if mode in ("automatic", "software") else mode)
        # A resumed start may show the key picture before the position first (a start at the position itself is
        # better; one before that key picture is a fault).
        lowest = RESUME_AT * FPS // KEYINT * KEYINT if resume else 0
        started = wait_for(lambda: grabs.first(lowest), 60)
        seen = grabs.seen()
        begun = [i for t, i in seen if started and t >= started and i is not None]
        if not begun or not wait_for(lambda: grabs.highest() >= begun[0] + 2 * FPS + 6, 60):
            k.x.shot("player/start-sync/%s-stands" % name)
            raise AssertionError("%s: the picture never played on two seconds: %s\n%s" % (
                name, begun[:1] + [grabs.highest()], k.output()[-2000:]))
        seen = grabs.seen()
        first, never, first_seen = first_second(seen, lowest)
        k.x.shot("player/start-sync/%s" % name)
        t0 = first_seen[first]
        shown = " ".join("%d@%.3f" % (i, t - t0) for i, t in sorted(first_seen.items()) if i <= first + FPS)
        report = "%s: first picture %d; first seen: %s" % (name, first, shown)

        # The first picture is the start's: the file's first, or for a resumed one the position or the key picture
        # before it; and from it on, a second of pictures each shown.
        if resume:
            self.assertTrue(lowest <= first <= RESUME_AT * FPS, report)
        else:
            self.assertEqual(first, 0, report)
        self.assertEqual(never, [], "never shown: %s; %s" % (never, report))

        # The first click after the first picture is heard with its picture.
        click = -(-first // FPS) * FPS
        # Recorded until a second after the click's picture came, and the picture of the click after that.
        late = lambda: first_seen.get(click + FPS + 6) or grabs.first(click + FPS + 6)
        self.assertTrue(wait_for(lambda: late() and clicks.until() > late() + 0.5, 30),
                        "the picture or the recording stands still; %s" % report)
        # The recording began before the program: the first sound it holds is the program's first.
        after = clicks.heard()
        self.assertTrue(after, "no click heard; %s" % report)
        # The picture on screen when the first click was heard tells which click it is.
        on = [i for t, i in grabs.seen() if i is not None and t <= after[0]]
        heard = round((on[-1] if on else first) / FPS) * FPS
        self.assertEqual(heard, click, "the first click heard was the one at picture %d; %s" % (heard, report))
        picture = due(first_seen, click)
        self.assertIsNotNone(picture, report)
        offset = after[0] - picture
        self.assertTrue(-EARLY <= offset <= LATE, "the click at picture %d came %+.0f ms from its picture (bounds "
                        "%+.0f/%+.0f); %s" % (click, offset * 1000, -EARLY * 1000, LATE * 1000, report))
        print("%s: first picture %d, never shown %s, click %d %+.0f ms" % (name, first, never, click, offset * 1000),
              file=sys.stderr)
        # The start waited for what it waits for (the system player's seek to its position, the sound of it), not for
        # the bound of a wait that never ended otherwise.
        gave_up = [line for line in k.output().splitlines() if "gave up waiting" in line]
        self.assertEqual(gave_up, [], "%s: %s" % (name, report))


if __name__ == "__main__":
    unittest.main()
