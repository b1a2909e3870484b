#!/usr/bin/env python3
"""Audio/video sync of the playback object, measured with play-probe on a flash-and-click fixture.

The fixture's pictures are black with one white frame a second, and its sound is silent with a 10 ms click at the
same instants (H.264 + AAC). play-probe times each flash's presentation against its click's playback on one clock.
Every flash counts, from the first second of media on, at every speed and across a speed change, the first one after
the change included; with the system player, whose rate change stalls its picture, one either way may be off from
the third second of media after the change on. The bound is loose enough for a loaded machine (it catches a picture
held a tenth of a second or more off its sound); bench/playback and play-probe report the figures themselves."""
import os
import re
import subprocess
import tempfile
import time
import unittest

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests/tools"))
PROBE = os.path.join(TOOLS, "play-probe")
LAST = re.compile(r"mean_ms=(-?[\d.]+) sd_ms=([\d.]+) drift_ms_per_min=(-?[\d.]+) flashes=(\d+)")
FLASH = re.compile(r"flash media=([\d.]+) offset_ms=(-?[\d.]+)")
CHANGE = re.compile(r"rate change media=([\d.]+)")
UNPAIRED = re.compile(r"flash media=([\d.]+) no click")


def make_fixture(path, fps, seconds):
    video = (f"color=c=black:s=320x240:r={fps}:d={seconds},"
             f"drawbox=c=white:t=fill:enable='lt(mod(t\\,1)\\,1/{fps})'")
    audio = f"aevalsrc='if(lt(mod(t\\,1)\\,0.01)\\,0.8*sin(2*PI*1000*t)\\,0)':s=48000:d={seconds}"
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio,
                    "-c:v", "libx264", "-g", str(fps), "-c:a", "aac", "-shortest", path], check=True, timeout=120)


class NullSink:
    """A private PulseAudio server with a null sink, which takes the sound at the pace of a real device (SDL's disk
    driver takes it at its own, which hides how the sound and the system player's picture drift apart)."""

    def __init__(self, root):
        self.dir = os.path.join(root, "pulse")
        os.makedirs(self.dir, exist_ok=True)
        self.socket = os.path.join(self.dir, "native")
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.dir, XDG_CONFIG_HOME=self.dir)
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm=yes", "--use-pid-file=no",
             "--log-level=error", "--load=module-native-protocol-unix socket=%s auth-anonymous=1" % self.socket,
             "--load=module-null-sink sink_name=probe", "--load=module-always-sink"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.env = {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SERVER": "unix:" + self.socket}
        for _ in range(300):
            if subprocess.run(["pactl", "info"], env=dict(os.environ, **self.env), capture_output=True).returncode == 0:
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        self.close()
        raise AssertionError("the PulseAudio server did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)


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
        # Every mode as one table: the engine's own picture (software), the system player's with the file itself
        # (system) and with the loopback stream of the file and the engine's sound (hybrid, which plays its half-scale
        # times at half the rate). The sound queued at the old tempo when the speed changes is made again at the new
        # one, and the system player's picture, which stands still in the seek its pipeline makes for a new rate, is
        # waited for: the first flash after the change is heard with its click, the sound at most 45 ms ahead of the
        # picture and at most 125 ms behind it, with 35 ms of room for a loaded machine (the flash is seen when its
        # picture is presented, the click when the device takes it; the sound goes to a null sink). The change comes
        # well after a click and more than half a second before the next: with the system player the sound of the
        # first tenths after it may be passed over (it cannot be heard as soon as the picture moves on), and before
        # the fix the next click was still in the queue at the old tempo.
        sink = NullSink(self.dir.name)
        self.addCleanup(sink.close)
        for mode, speed, seconds in (("software", "1.5", "9"), ("software", "2.0", "8"), ("system", "1.5", "12"),
                                     ("system", "2.0", "10"), ("system", "0.75", "16"), ("hybrid", "1.5", "12"),
                                     ("hybrid", "2.0", "10")):
            with self.subTest(mode=mode, speed=speed):
                # KESTREL_HLS_PORT=0: the loopback stream takes free ports.
                mean, sd, drift, n, out = probe([self.f25, "--seconds", seconds, "--mode", mode],
                                                dict(sink.env, KESTREL_PROBE_RATE="3.4," + speed, KESTREL_HLS_PORT="0"))
                self.assertIn("played mode=" + mode, out)
                change = float(CHANGE.search(out).group(1))
                flashes = [(float(t), float(o)) for t, o in FLASH.findall(out)]
                # The sound is there from the first second: a system player's picture that ran on before the sound
                # device took its first sound left the first seconds silent. (The click of the first flash is not
                # heard in any mode.)
                start = [(float(t), None) for t in UNPAIRED.findall(out) if 0.5 < float(t) < change]
                start = sorted(start + [(t, o) for t, o in flashes if 0.5 < t < change], key=lambda f: f[0])
                self.assertGreaterEqual(len(start), 2, out)
                for t, o in start:
                    self.assertIsNotNone(o, out)
                    self.assertLess(o, 45 + 35, out)
                    self.assertGreater(o, -(125 + 35), out)
                # Positive: the picture came late, the sound ahead.
                after = [(float(t), None) for t in UNPAIRED.findall(out) if float(t) > change]
                after = sorted(after + [(t, o) for t, o in flashes if t > change], key=lambda f: f[0])
                self.assertGreaterEqual(len(after), 4, out)
                for t, o in after[:2]:
                    self.assertIsNotNone(o, out)
                    self.assertLess(o, 45 + 35, out)
                    self.assertGreater(o, -(125 + 35), out)
                if mode == "software":
                    # The engine's picture follows the sound being played: each flash on its own.
                    self.assertLess(max(abs(o) for t, o in flashes), 80, out)
                    continue
                # One flash either way may be off on a loaded machine (a picture painted late, a sound buffer taken
                # late); a pipeline left off its sound is off at every flash.
                settled = sorted(o for t, o in flashes if t >= change + 3)
                self.assertGreaterEqual(len(settled), 4, out)
                self.assertLess(settled[-2], 45 + 35, out)
                self.assertGreater(settled[1], -(125 + 35), out)
                if mode == "hybrid":
                    # Its half rate is given before the stream is open, which the pipeline takes only with a seek:
                    # without one it played the first seconds at twice the pace, the sound skipped after it, and no
                    # click of those seconds was heard with its flash.
                    first = [o for t, o in flashes if t < min(change, 2.5)]
                    self.assertTrue(first, out)
                    self.assertLess(max(abs(o) for o in first), 250, out)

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
