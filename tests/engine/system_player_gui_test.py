#!/usr/bin/env python3
"""The playback object's system-player modes through play-probe: direct system-player mode plays an MP4 with
GStreamer under QMediaPlayer, hybrid mode plays it through the loopback HLS server to its end, and both fall back to
software mode when the system player or the server cannot be had."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests/tools"))
PROBE = os.path.join(TOOLS, "play-probe")
PLAYED = re.compile(r"played mode=(\w+) time=([\d.]+) ended=(\d) wall=([\d.]+)")


def probe(path, mode, seconds, env_extra=None, extra=()):
    env = dict(os.environ)
    env.pop("QT_QPA_PLATFORM", None)
    env.update({"LIBGL_ALWAYS_SOFTWARE": "1", "SDL_AUDIODRIVER": "dummy", "KESTREL_HLS_PORT": "0"})
    env.update(env_extra or {})
    cmd = [PROBE, path, "--mode", mode, "--seconds", str(seconds), *extra]
    if not os.environ.get("DISPLAY"):
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=180, env=env)
    m = PLAYED.search(r.stdout)
    if not m:
        raise AssertionError(f"play-probe: {r.returncode}\n{r.stdout}\n{r.stderr[-3000:]}")
    probe.wall = float(m.group(4))  # seconds it was playing, pauses left out
    return m.group(1), float(m.group(2)), m.group(3) == "1", r


def duration(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                       capture_output=True, text=True, check=True, timeout=60)
    return float(r.stdout)


class SystemPlayerModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kestrel-sysplayer-")
        cls.mp4 = os.path.join(cls.dir, "clip.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "6",
                        "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", cls.mp4],
                       check=True, timeout=120)
        # Seeks stop 10 s before the end, so the seek test takes a longer clip.
        cls.long = os.path.join(cls.dir, "long.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "16",
                        "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", cls.long],
                       check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_hybrid_mode_reaches_the_end_through_the_loopback_server(self):
        mode, t, ended, _ = probe(self.mp4, "hybrid", 40)
        self.assertEqual(mode, "hybrid")
        self.assertTrue(ended)
        self.assertGreater(t, 5.0)  # file time: the view doubles the stream's half-scale time

    def test_both_modes_play_with_seek_pause_and_speed(self):
        # From 2 s, play with a 1 s pause, then on until the time has moved past `until` (however long a loaded
        # machine takes; in hybrid mode GStreamer fetches the stream again after the seek). The time can then be no
        # further than the speed allows in the wall time it was playing (plus what landing the seek and starting
        # take), nor past the end: at 0.5 that shows it played slower than real time.
        end = duration(self.long)
        cases = [("system", 2.0, 4.0), ("system", 0.5, 2.2), ("hybrid", 2.0, 4.0), ("hybrid", 0.5, 2.2)]
        for wanted, speed, until in cases:
            with self.subTest(mode=wanted, speed=speed):
                mode, t, ended, _ = probe(self.long, wanted, 3, {"KESTREL_PROBE_PAUSE": "0.5,1"},
                                          extra=["--seek", "2", "--speed", str(speed), "--until", str(until)])
                self.assertEqual(mode, wanted)
                self.assertTrue(t >= until or ended, f"time {t} never passed {until}")
                self.assertLessEqual(t, min(end + 0.2, 2 + speed * probe.wall + 0.6), f"wall {probe.wall}")

    def test_failed_system_player_falls_back_to_software(self):
        # GStreamer without its MP4 demuxer cannot open the file; FFmpeg can.
        mode, t, ended, r = probe(self.mp4, "system", 2, {"GST_PLUGIN_FEATURE_RANK": "qtdemux:NONE"})
        self.assertEqual(mode, "software")
        self.assertFalse(ended)  # the failed player's later errors do not end the reopened file
        self.assertGreater(t, 1.0)
        self.assertRegex(r.stdout, r"pictures shown=[1-9]")

    def test_taken_port_falls_back_to_software(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            mode, _, _, r = probe(self.mp4, "hybrid", 2, {"KESTREL_HLS_PORT": str(s.getsockname()[1])})
        self.assertEqual(mode, "software")
        self.assertIn("is not available", r.stderr)
        self.assertRegex(r.stdout, r"pictures shown=[1-9]")


if __name__ == "__main__":
    unittest.main()
