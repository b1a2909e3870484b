#!/usr/bin/env python3
"""Hybrid mode (the system player shows the picture from the loopback stream, the engine plays the sound) in the real
`kestrel` under openbox, in a fresh home with the hybrid decoding mode stored and no KESTREL_DOCUMENTS, driven by
xdotool:
- a 40 s MKV with a stored position of 12 s opens there: its time labels and its picture (the clip's hue tells its
  time) are those of 12 s, and it plays on from there;
- while another program on the machine asks the loopback server for the stream's playlists and segments (curl, at
  the paths the stream would have without its own name), it gets nothing, and the file paused, minimised and
  restored shows its picture and time where it was;
- short clips (5, 10, 20 and 21 s, and one whose key pictures do not divide its length) play in hybrid mode too:
  the system player's view shows them, not the software surface, and their time moves;
- paused, the loopback server's listeners sleep until a client comes: while the player fetches nothing, neither
  wakes (their context switches in /proc); closing the file ends the server's threads, and the program quits while
  the server runs.
Screenshots: <build>/screenshots/resume/hybrid/*.png."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg, seconds  # noqa: E402
from player_resume_gui_test import CLIP_H, CLIP_W, Player, store  # noqa: E402

wait_for = window.wait_for


def free_port_pair():
    """A loopback port whose next one is free too (the segment and the subtitle port)."""
    for _ in range(50):
        with socket.socket() as a:
            a.bind(("127.0.0.1", 0))
            port = a.getsockname()[1]
            if port >= 65535:
                continue
            with socket.socket() as b:
                try:
                    b.bind(("127.0.0.1", port + 1))
                except OSError:
                    continue
        return port
    raise AssertionError("no free pair of loopback ports")


class Stranger(threading.Thread):
    """Another local program that fetches from the loopback server, over and over, until stopped: the playlists and
    segments at the paths a stream without a name of its own would have. Keeps the HTTP status of every answer."""

    def __init__(self, port, segments):
        super().__init__(daemon=True)
        self.paths = ["http://127.0.0.1:%d/a.m3u8" % port, "http://127.0.0.1:%d/b.m3u8" % port,
                      "http://127.0.0.1:%d/0.webvtt" % (port + 1)]
        self.paths += ["http://127.0.0.1:%d/a/a-%d.ts" % (port, k) for k in segments]
        self.statuses = []
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            for url in self.paths:
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", url],
                                   capture_output=True, text=True)
                self.statuses.append((url, r.stdout.strip()))
            self.halt.wait(0.2)

    def stop(self):
        self.halt.set()
        self.join(60)


def thread_switches(pid):
    """Context switches (voluntary and involuntary) of each thread of the process, by "tid name"."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = f.read()
        except OSError:
            continue
        out["%s %s" % (tid, name)] = sum(int(line.split()[1]) for line in status.splitlines()
                                          if line.startswith(("voluntary_ctxt_switches:",
                                                              "nonvoluntary_ctxt_switches:")))
    return out


def tcp_opens(pid):
    """The TCP connections opened in the process's network namespace so far (active and passive)."""
    with open("/proc/%d/net/snmp" % pid) as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    values = dict(zip(rows[0][1:], rows[1][1:]))
    return int(values["ActiveOpens"]), int(values["PassiveOpens"])


def named(switches, *prefixes):
    return {t: n for t, n in switches.items() if t.split(" ", 1)[1].startswith(prefixes)}


class HybridMode(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-hybrid-media-")
        cls.clip = os.path.join(cls.media, "clip.mkv")
        # The hue turns 9 degrees a second, so every part of the picture tells its time; a key picture every second.
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25:duration=40,hue=h=9*t" % (CLIP_W, CLIP_H),
               "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=40", "-ac", "2",
               "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-shortest",
               cls.clip)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def start(self, position=0, env=None, clip=None, length=40, prefix=()):
        """The program in a fresh home (HOME only: nothing names its folders) with hybrid decoding stored."""
        clip = clip or self.clip
        home = tempfile.mkdtemp(prefix="kestrel-hybrid-")
        self.addCleanup(shutil.rmtree, home, True)
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        docs = os.path.join(home, ".local/share/kestrel/Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", "1")
        if position:
            store(docs, "fileinfo", "add", clip, "playPosition", str(position), "duration", str(length))
        k = window.Kestrel(x, home, "pad", [clip], env=dict(env or {}, HOME=home), prefix=prefix,
                           unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        p = Player(k, clip)
        p.check_mode("hybrid")
        return p, home

    def labels(self, p):
        return p.time(), seconds(p.k.find("durationTimeLabel")["text"])

    def test_a_resumed_file_opens_at_its_position(self):
        p, home = self.start(position=12, env={"KESTREL_HLS_PORT": "0"})
        # Open and playing: the labels come to the stored position (the time label may read the system player a
        # tick before its first picture there), and the time moves on from there.
        self.assertTrue(wait_for(p.shows_playing, 30), "not playing after the open")
        self.assertTrue(wait_for(lambda: p.time() >= 11, 30), "the open does not show the stored position")
        at, left = self.labels(p)
        p.x.shot("resume/hybrid/resumed-open")
        self.assertGreaterEqual(at, 11, "the open does not show the stored position")
        self.assertLessEqual(at, 16)
        self.assertAlmostEqual(at + left, 40, delta=2, msg="the remaining time")
        self.assertTrue(wait_for(lambda: p.time() > at, 30), "the time stands still")
        p.pause()
        t = p.check_picture("hybrid/resumed", home)
        self.assertGreaterEqual(t, 12)
        self.assertLessEqual(t, 20)

    def test_another_program_fetching_leaves_the_return_from_the_background_intact(self):
        port = free_port_pair()
        p, home = self.start(env={"KESTREL_HLS_PORT": str(port)})
        stranger = Stranger(port, range(0, 20, 3))
        stranger.start()
        self.addCleanup(stranger.stop)
        # Plays a while with the other program fetching beside it, then paused where the picture is compared.
        self.assertTrue(wait_for(lambda: p.time() >= 6, 40), "the file does not play on")
        p.pause()
        before = p.check_picture("hybrid/stranger-before", home)
        for _ in range(2):
            p.k.background_and_back()
            p.wait_opened()
            self.assertTrue(wait_for(lambda: p.time() > 0, 30), "the return shows 00:00")
            self.assertFalse(p.shows_playing(), "the return did not stay paused")
            at, left = self.labels(p)
            self.assertAlmostEqual(at, before, delta=1.5)
            self.assertAlmostEqual(at + left, 40, delta=2, msg="the remaining time")
            self.assertAlmostEqual(p.check_picture("hybrid/stranger-restored", home), before, delta=1.5)
        stranger.stop()
        # Refused (404) while the stream runs; no server at all ("000") before the open and while minimised.
        self.assertTrue([s for s in stranger.statuses if s[1] == "404"], "the other program never reached the server")
        answered = [s for s in stranger.statuses if s[1] not in ("404", "000")]
        self.assertFalse(answered, "the other program was answered: %s" % answered[:5])
        # Played on after the returns, from where it was.
        p.press_play()
        self.assertTrue(wait_for(lambda: p.time() > before + 1, 30), "the time does not move on after the return")

    def test_paused_the_server_sleeps_and_its_threads_end(self):
        # The program in a network namespace of its own (loopback only), whose TCP counters count its connections
        # alone.
        if os.geteuid() != 0 or subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs root for a network namespace")
        own_net = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')
        p, _ = self.start(env={"KESTREL_HLS_PORT": "0"}, prefix=own_net)
        pid = p.k.proc.pid
        self.assertTrue(wait_for(lambda: p.time() >= 3, 40), "the file does not play")
        p.pause()
        listeners = named(thread_switches(pid), "ks-hls-segments", "ks-hls-subtitle")
        self.assertEqual(len(listeners), 2, "the server's listeners: %s" % sorted(thread_switches(pid)))

        # Over a span that begins with no answer under way and in which no connection is opened, nothing reaches the
        # server, and its listeners have nothing to wake for: a wake-up of theirs is one of the paused program (a
        # listener that polls with a time-out wakes twice a second).
        def quiet_span():
            opens = tcp_opens(pid)
            before = thread_switches(pid)
            time.sleep(2)
            after = thread_switches(pid)
            quiet = not named(before, "ks-hls-answer") and tcp_opens(pid) == opens
            return (before, after) if quiet else None

        span = wait_for(quiet_span, 60, step=0)
        self.assertTrue(span, "the paused player never stopped fetching")
        before, after = span
        woke = {t: after.get(t, n) - n for t, n in named(before, "ks-hls-").items() if after.get(t, n) != n}
        self.assertEqual(woke, {}, "the paused server's threads woke (switches over 2 s)")

        # Closing the file stops the server: its threads end.
        p.k.click("closeButton")
        self.assertTrue(wait_for(lambda: not named(thread_switches(pid), "ks-hls-"), 30),
                        "the server's threads live on: %s" % named(thread_switches(pid), "ks-hls-"))
        self.doCleanups()

        # And quitting while it serves a playing file ends the program.
        p, _ = self.start(env={"KESTREL_HLS_PORT": "0"})
        self.assertTrue(wait_for(lambda: p.time() >= 2, 40), "the file does not play")
        self.assertTrue(named(thread_switches(p.k.proc.pid), "ks-hls-segments"), "no loopback server")
        self.assertEqual(p.k.quit_with_ctrl_q(), 0, p.k.output()[-2000:])

    def test_short_clips_play_in_hybrid_mode(self):
        # (length in seconds, pictures between key pictures at 25 a second)
        for length, gop in ((5, 25), (10, 25), (20, 25), (21, 25), (20, 60)):
            with self.subTest(length=length, gop=gop):
                clip = os.path.join(self.media, "short-%d-%d.mkv" % (length, gop))
                ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25:duration=%d" % (CLIP_W, CLIP_H, length),
                       "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=%d" % length, "-ac", "2",
                       "-c:v", "libx264", "-g", str(gop), "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k",
                       "-shortest", clip)
                p, _ = self.start(env={"KESTREL_HLS_PORT": "0"}, clip=clip, length=length)
                self.assertTrue(wait_for(lambda: p.time() >= 1, 30), "the time does not move")
                p.x.shot("resume/hybrid/short-%d-%d" % (length, gop))
                self.assertIsNone(p.visible(lambda w: w["name"] == "renderView"), "fell back to software mode")
                self.assertIsNotNone(p.visible(lambda w: w["name"] == "hwView"), "no system player view")
                self.assertEqual(p.k.output().count("player: opened"), 1, p.k.output()[-2000:])
                self.doCleanups()


if __name__ == "__main__":
    unittest.main(verbosity=2)
