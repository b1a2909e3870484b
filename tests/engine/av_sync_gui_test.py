#!/usr/bin/env python3
"""Audio/video sync of the playback object, measured with play-probe on a flash-and-click fixture.

The fixture's pictures are black with one white frame a second, and its sound is silent with a 10 ms click at the
same instants (H.264 + AAC). play-probe times each flash's presentation against its click's playback on one clock.
Every flash counts, from the first second of media on, at every speed and across a speed change. The bound is loose
enough for a loaded machine (it catches a picture held a tenth of a second or more off its sound); bench/playback and
play-probe report the figures themselves."""
import os
import re
import subprocess
import tempfile
import unittest

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests/tools"))
PROBE = os.path.join(TOOLS, "play-probe")
LAST = re.compile(r"mean_ms=(-?[\d.]+) sd_ms=([\d.]+) drift_ms_per_min=(-?[\d.]+) flashes=(\d+)")
FLASH = re.compile(r"flash media=([\d.]+) offset_ms=(-?[\d.]+)")


def make_fixture(path, fps, seconds):
    video = (f"color=c=black:s=320x240:r={fps}:d={seconds},"
             f"drawbox=c=white:t=fill:enable='lt(mod(t\\,1)\\,1/{fps})'")
    audio = f"aevalsrc='if(lt(mod(t\\,1)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d={seconds}"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio,
                    "-c:v", "libx264", "-g", str(fps), "-c:a", "aac", "-shortest", path], check=True, timeout=120)


def probe(args, env_extra=None):
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)  # a real window on the test display
    env["LIBGL_ALWAYS_SOFTWARE"] = "1"
    env.pop("SDL_AUDIODRIVER", None)  # play-probe captures through the disk driver
    env.update(env_extra or {})
    out = subprocess.run([PROBE] + args, capture_output=True, timeout=180, env=env, check=True).stdout.decode()
    m = LAST.search(out.strip().splitlines()[-1])
    assert m, out
    return float(m.group(1)), float(m.group(2)), float(m.group(3)), int(m.group(4)), out


@unittest.skipUnless(os.environ.get("DISPLAY"), "needs a display (run under xvfb-run)")
class AvSync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.f25 = os.path.join(cls.dir.name, "flash25.mp4")
        cls.f30 = os.path.join(cls.dir.name, "flash30.mp4")
        make_fixture(cls.f25, 25, 24)
        make_fixture(cls.f30, 30, 24)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def check(self, args, env_extra=None, min_flashes=5, bound=80.0):
        mean, sd, drift, n, out = probe(args, env_extra)
        self.assertGreaterEqual(n, min_flashes, out)
        # The picture follows the sound being played from the start: each flash on its own, none left to settle.
        offsets = [float(o) for t, o in FLASH.findall(out)]
        self.assertLess(max(abs(o) for o in offsets), bound, out)

    def test_speeds(self):
        for fixture, speed, seconds in ((self.f25, "1.0", "10"), (self.f30, "2.0", "8"), (self.f25, "0.5", "16")):
            with self.subTest(fixture=os.path.basename(fixture), speed=speed):
                self.check([fixture, "--speed", speed, "--seconds", seconds], min_flashes=4)

    def test_speed_change(self):
        # The picture keeps to the sound through the change: the pace changes with the sound, not seconds later. The
        # change empties the tempo processor, so a click that was inside it is never played and its flash has no pair.
        self.check([self.f25, "--seconds", "9"], {"KESTREL_PROBE_RATE": "3,2.0"}, min_flashes=6)

    def test_after_seek_pause_and_mode_fallback(self):
        self.check([self.f30, "--seek", "10", "--seconds", "8"])
        self.check([self.f25, "--seconds", "10"], {"KESTREL_PROBE_PAUSE": "3,1.5"})
        # A system player that cannot open the file (GStreamer without its MP4 demuxer): the file is reopened in
        # software mode, in sync like any other.
        self.check([self.f25, "--seconds", "10", "--mode", "system"], {"GST_PLUGIN_FEATURE_RANK": "qtdemux:NONE"})

    def test_plain_file_prints_the_summary(self):
        # Without flashes the probe just plays and reports none.
        plain = os.path.join(self.dir.name, "plain.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=s=160x120:r=25:d=3", "-c:v", "libx264", plain], check=True, timeout=60)
        mean, sd, drift, n, out = probe([plain, "--seconds", "2", "--mode", "hybrid"])
        self.assertEqual(n, 0)
        self.assertRegex(out, r"pictures shown=[1-9]")


if __name__ == "__main__":
    unittest.main()
