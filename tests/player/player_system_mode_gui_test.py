#!/usr/bin/env python3
"""The system-player modes of the real `kestrel` (a fresh home with the hardware decoding mode stored, no
KESTREL_DOCUMENTS, openbox), driven by xdotool:
- colour bars coded with the BT.601 and with the BT.709 matrix in the limited range show the colours they were made
  from, paused, in the software mode, the system-player mode (.mp4) and the hybrid mode (.mkv) alike;
- a resumed fragmented MP4 whose fragment after the position is damaged stops with an error on screen and keeps its
  place, where the intact file plays on to its end;
- the libav decoder of a small H.264 stream starts no workers in either mode, on one core and on all of them (read
  from /proc while it plays).
Screenshots: <build>/screenshots/player/system-mode/*.png."""
import collections
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg  # noqa: E402
from player_resume_gui_test import Player, record, store  # noqa: E402

wait_for = window.wait_for
W, H = 640, 360
# 75 % bars, the ones the panel at the right never covers first.
BARS = [(191, 0, 0), (0, 191, 191), (0, 0, 191), (191, 191, 0), (191, 0, 191), (0, 191, 0), (191, 191, 191), (0, 0, 0)]
STOPPED = "Playing stopped: the rest of this file cannot be played."


def bars(path, matrix, tag, seconds=40):
    """The bars as RGB, coded to YUV 4:2:0 with `matrix` in the limited range and tagged `tag` (40 s: the loopback
    server makes no stream of a Matroska file of 20 s)."""
    graph = ";".join("color=c=0x%02X%02X%02X:s=%dx%d:r=25:d=%d,format=rgb24[b%d]" % (*c, W // 8, H, seconds, i)
                     for i, c in enumerate(BARS))
    graph += ";" + "".join("[b%d]" % i for i in range(8)) + \
        "hstack=inputs=8,scale=out_color_matrix=%s:out_range=tv,format=yuv420p[v]" % matrix
    ffmpeg("-filter_complex", graph, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=%d" % seconds,
           "-map", "[v]", "-map", "0:a", "-c:v", "libx264", "-qp", "4", "-g", "25", "-colorspace", tag,
           "-color_range", "tv", "-color_primaries", tag if tag == "bt709" else "smpte170m",
           "-color_trc", tag if tag == "bt709" else "smpte170m", "-c:a", "aac", "-shortest", path)


def damaged_fragment(src, dst, at):
    """A copy of a fragmented MP4 whose fragment at the fraction `at` of the file has a child box of a size that
    cannot be."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    off, moofs = 0, []
    while off < len(data):
        size, kind = struct.unpack(">I4s", data[off:off + 8])
        if kind == b"moof":
            moofs.append(off)
        off += size
    struct.pack_into(">I", data, moofs[int(len(moofs) * at)] + 8, 0xFFFFFF00)
    with open(dst, "wb") as f:
        f.write(data)


class SystemPlayerModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("Xvfb", "openbox", "xdotool", "import", "convert", "ffmpeg"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup installs it)")
        cls.media = tempfile.mkdtemp(prefix="kestrel-sysmode-media-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def start(self, clip, mode, position=0, prefix=()):
        """The program in a fresh home with the decoding mode stored: 1 hardware, 2 software; `prefix` goes before
        it."""
        home = tempfile.mkdtemp(prefix="kestrel-sysmode-")
        self.addCleanup(shutil.rmtree, home, True)
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        docs = os.path.join(home, ".local/share/kestrel/Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", "2" if mode == "software" else "1")
        if position:
            store(docs, "fileinfo", "add", clip, "playPosition", str(position), "duration", "30")
        k = window.Kestrel(x, home, "pad", [clip], env={"HOME": home, "KESTREL_HLS_PORT": "0"},
                           unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"),
                           prefix=prefix)
        self.addCleanup(k.stop)
        p = Player(k, clip)
        p.check_mode("software" if mode == "software" else "hybrid")
        return p, docs

    def shown_bars(self, p, shot):
        """The mean colour of the middle of each bar as the screen shows it."""
        image = window.Image(p.x.shot(shot))
        vx, vy, vw, vh = p.k.wait("player")["visible"]
        pw, ph = vw, vw * H // W
        if ph > vh:
            pw, ph = vh * W // H, vh
        x0, y0 = vx + (vw - pw) // 2, vy + (vh - ph) // 2
        shown = []
        for i in range(6):  # the last two may lie under the side panel
            rect = (x0 + (4 * i + 1) * pw // 32, y0 + ph * 2 // 5, pw // 16, ph // 5)
            px = list(image.region(rect))
            shown.append(tuple(round(sum(c[j] for c in px) / len(px)) for j in range(3)))
        return shown

    def test_colour_bars_show_their_colours_in_every_mode(self):
        for matrix, tag in (("bt601", "smpte170m"), ("bt709", "bt709")):
            for mode, ext in (("software", "mp4"), ("system", "mp4"), ("hybrid", "mkv")):
                with self.subTest(matrix=matrix, mode=mode):
                    clip = os.path.join(self.media, "bars-%s.%s" % (matrix, ext))
                    if not os.path.exists(clip):
                        bars(clip, matrix, tag)
                    # The hardware setting gives the system player the .mp4 and the loopback stream the .mkv.
                    p, _ = self.start(clip, mode)
                    p.pause()
                    # Read from screenshots until the paused picture shows the bars' colours (or time is up).
                    shown = []

                    def worst():
                        shown[:] = self.shown_bars(p, "player/system-mode/bars-%s-%s" % (matrix, mode))
                        return max(abs(s - e) for got, want in zip(shown, BARS) for s, e in zip(got, want))

                    wait_for(lambda: worst() <= 8, 60, 0.5)
                    self.assertLessEqual(worst(), 8, "%s %s: shown %s, made %s" % (mode, matrix, shown, BARS[:6]))
                    p.k.stop()

    def test_a_damaged_fragment_stops_with_an_error_where_the_intact_file_ends(self):
        good = os.path.join(self.media, "frag.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=30", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=30", "-c:v", "libx264", "-g", "25", "-pix_fmt",
               "yuv420p", "-b:v", "2M", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
               good)
        bad = os.path.join(self.media, "frag-damaged.mp4")
        damaged_fragment(good, bad, 0.75)
        for clip, damaged in ((good, False), (bad, True)):
            with self.subTest(damaged=damaged):
                # Resumed at 15 s: the damage (at 22 s) is met while playing, not at the open.
                p, docs = self.start(clip, "system", position=15)
                if not p.shows_playing():
                    p.press_play()

                def outcome():
                    out = p.k.output()
                    return ("error" if "player: playback error" in out else
                            "end" if "player: reached the end" in out else None)
                got = wait_for(outcome, 60)
                p.x.shot("player/system-mode/fragment-%s" % ("damaged" if damaged else "intact"))
                self.assertEqual(got, "error" if damaged else "end", p.k.output()[-3000:])
                if damaged:
                    message = wait_for(lambda: p.k.find("message"), 60)
                    self.assertTrue(message and message["text"] == STOPPED, message)
                    # Not taken for the end: the place stays.
                    p.k.click("alertButton0")
                    self.assertTrue(wait_for(lambda: p.k.find("closeButton"), 60), "the player did not stay")
                    p.k.click("closeButton")
                    self.assertTrue(wait_for(lambda: not p.k.find("closeButton"), 60), "the player stayed")
                    p.k.stop()
                    rec = record(docs, os.path.basename(clip))
                    self.assertTrue(rec and rec["playPosition"] >= 14, rec)
                p.k.stop()

    def test_the_decoder_of_a_small_h264_stream_has_no_workers(self):
        # GStreamer's libav decoder starts a worker per online processor by default, all named after the streaming
        # thread that opened it, each with a picture in flight and a heap of its own. It takes the cores the process
        # may run on, as the engine's own decoder does, except for an H.264 stream of at most 1080p at 30 pictures a
        # second, which one thread decodes in a fraction of its time: so on one core, and on all of them, no workers,
        # and no streaming thread's name is shared by more than two threads (two of the pipeline's queue threads
        # share one). An HTTP source's threads (the hybrid stream's download) come and go with its connections and
        # are left out.
        all_cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))
        one_core = all_cores.split(",")[0]
        for mode, ext in (("system", "mp4"), ("hybrid", "mkv")):
            clip = os.path.join(self.media, "cores." + ext)
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=40", "-f", "lavfi", "-i",
                   "sine=frequency=440:sample_rate=48000:duration=40", "-c:v", "libx264", "-g", "25", "-pix_fmt",
                   "yuv420p", "-c:a", "aac", clip)
            for cores in dict.fromkeys((one_core, all_cores)):
                with self.subTest(mode=mode, cores=cores):
                    p, _ = self.start(clip, mode, prefix=("taskset", "-c", cores))
                    self.assertTrue(wait_for(lambda: p.time() >= 2, 60), "the time does not move")
                    p.x.shot("player/system-mode/cores-%s-%s" % (mode, "one" if cores == one_core else "all"))
                    names = collections.Counter()
                    for tid in os.listdir("/proc/%d/task" % p.k.proc.pid):
                        try:
                            with open("/proc/%d/task/%s/comm" % (p.k.proc.pid, tid)) as f:
                                names[f.read().strip()] += 1
                        except OSError:
                            pass  # ended meanwhile
                    shared = {n: c for n, c in names.items() if ":" in n and c > 2 and not n.startswith("souphttpsrc")}
                    self.assertEqual(shared, {}, "threads by name: %s" % dict(names))
                    p.k.stop()

if __name__ == "__main__":
    unittest.main(verbosity=2)
