#!/usr/bin/env python3
"""The player's popups and the music screen on their own X server, driven by xdotool in the phone and tablet
profiles through tests/tools/popup-host (a small player screen around a real playback object):
 - picture: brightness, contrast and saturation move the surface's pixels the right way and stay with the file;
 - speed: each step reaches the playback clock;
 - subtitle tracks: external SAMI languages and embedded SRT streams (eng, kor), two at once, delays, and the
   choice after a restart;
 - media information: the rows agree with ffprobe for an MP4, an MKV with several audio streams and an MP3;
 - music: an album of MP3 and FLAC files with covers and tags plays in order with its names, artists and art;
 - the subtitle style page restyles the playing captions.
Screenshots: $KESTREL_BUILD_DIR/screenshots/popups-*.png."""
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
import kestrel_gui as window  # noqa: E402
wait_for = window.wait_for

BUILD = window.BUILD
TOOL = os.path.join(os.environ.get("KESTREL_TOOLS_DIR", os.path.join(BUILD, "tests", "tools")), "popup-host")
SHOTS = window.SHOTS
PROFILES = (("phone", 667, 375), ("pad", 1024, 768))


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


Image = window.Image


class Host:
    """One run of popup-host on the X server."""

    def __init__(self, x, home, device, args):
        self.x = x
        self.home = home
        self.map = os.path.join(home, "widgets.json")
        self.status_path = os.path.join(home, "status.json")
        for p in (self.map, self.status_path):
            if os.path.exists(p):
                os.remove(p)
        self.env = dict(x.env, KESTREL_DEVICE=device, KESTREL_DOCUMENTS=os.path.join(home, "Documents"),
                        XDG_CONFIG_HOME=os.path.join(home, "config"), KESTREL_WIDGET_MAP=self.map,
                        KESTREL_POPUP_STATUS=self.status_path, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1",
                        SDL_AUDIODRIVER="dummy")
        self.out = open(os.path.join(home, "host.out"), "a+")
        self.proc = subprocess.Popen([TOOL, *args], env=self.env, stdin=subprocess.PIPE, stdout=self.out,
                                     stderr=subprocess.STDOUT, text=True)
        if not wait_for(lambda: self.status().get("status") == 1, 40):
            raise AssertionError(f"nothing played: {self.output()[-2000:]}")
        self.kestrel = window.Kestrel.__new__(window.Kestrel)  # its widget-map finding and clicking
        self.kestrel.x, self.kestrel.map = x, self.map
        wait_for(lambda: self.kestrel.window(), 60)
        time.sleep(0.5)

    def status(self):
        try:
            with open(self.status_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        time.sleep(0.6)  # the popup's fade

    def find(self, name=None, text=None):
        return self.kestrel.find(name, text)

    def click(self, name, text=None):
        return self.kestrel.click(name, text)

    def click_at(self, x, y):
        self.x.pointer_to(x, y)
        self.x.xdotool("click", "1")
        time.sleep(0.5)

    def drag(self, x0, y, x1):
        self.x.pointer_to(x0, y)
        self.x.xdotool("mousedown", "1")
        at = x0
        for i in range(1, 6):
            step = x0 + (x1 - x0) * i // 5
            if step != at:  # a move to where the pointer is would wait for nothing
                self.x.xdotool("mousemove", "--sync", str(step), str(y))
                at = step
            time.sleep(0.05)
        self.x.xdotool("mouseup", "1")
        time.sleep(0.4)

    def close_popup(self):
        """Touches outside the panel: the top-left corner of the window."""
        w = self.kestrel.window()
        self.click_at(w["visible"][0] + 5, w["visible"][1] + 30)
        time.sleep(0.3)

    def text(self, name):
        w = self.find(name)
        return w.get("text", "") if w else None

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + ".png")
        subprocess.run(["import", "-display", self.x.display, "-window", "root", path], check=True,
                       stderr=subprocess.DEVNULL)
        return Image(path)

    def shot_until(self, name, pred, timeout=20):
        """Shots of the screen until pred(image) holds or the time is up; the last one."""
        end = time.time() + timeout
        image = self.shot(name)
        while not pred(image) and time.time() < end:
            time.sleep(0.25)
            image = self.shot(name)
        return image

    def rate_reached(self, rate, seconds=2.0, timeout=120):
        """Media seconds per wall second over stretches of `seconds` between status samples (each carries the
        media time and the wall time it was taken at), taken once the playback has the new rate and until one
        stretch runs at `rate` within 5 %, however long a busy machine needs for that (a stall only slows a stretch
        down); the rate of that stretch, or of the last one when none did."""
        wait_for(lambda: abs(self.status().get("rate", 0) - rate) < 1e-3, 30)
        end = time.time() + timeout
        a = self.status()
        last = None
        while time.time() < end:
            time.sleep(0.25)
            b = self.status()
            if b["wall"] - a["wall"] < seconds:
                continue
            last = (b["time"] - a["time"]) / (b["wall"] - a["wall"])
            if abs(last - rate) <= rate * 0.05:
                break
            a = b
        return last

    def quit(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                return self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self.proc.returncode

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdin.close()
        self.out.close()


def sami(path, cues):
    """A SAMI file with an English (ENCC) and a Korean (KRCC) class; cues are (ms, english, korean)."""
    body = ["<SAMI><HEAD><STYLE TYPE=\"text/css\"><!--", ".ENCC { Name: English; lang: en-US; }",
            ".KRCC { Name: Korean; lang: ko-KR; }", "--></STYLE></HEAD><BODY>"]
    for ms, en, ko in cues:
        body.append(f"<SYNC Start={ms}><P Class=ENCC>{en}")
        body.append(f"<SYNC Start={ms}><P Class=KRCC>{ko}")
    body.append("</BODY></SAMI>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(body) + "\n")


def srt(path, cues):
    with open(path, "w", encoding="utf-8") as f:
        for i, (start, end, text) in enumerate(cues, 1):
            def ts(ms):
                return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"
            f.write(f"{i}\n{ts(start)} --> {ts(end)}\n{text}\n\n")


class PopupsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-popups-media-")

    def need(self, *names):
        """Makes the media a test uses (once per class)."""
        cls = type(self)
        for name in names:
            if not hasattr(cls, name):
                getattr(self, "_make_" + name)(cls.media)

    def _make_picture(self, m):
        # Grey on the left, a colour on the right: luma for brightness and contrast, chroma for saturation.
        type(self).picture = os.path.join(m, "picture.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=0xA0A0A0:s=320x240:r=25:d=30,"
               "drawbox=x=160:y=0:w=160:h=240:color=0x7890B0:t=fill", "-f", "lavfi", "-i", "sine=r=48000:d=30",
               "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", self.picture)

    def _make_silent(self, m):
        # Without sound the clock runs on wall time alone: the speed is all it shows (with sound it follows the
        # audio device, which under the dummy driver runs a little slow).
        type(self).silent = os.path.join(m, "silent.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=180", "-c:v", "libx264", "-pix_fmt", "yuv420p",
               self.silent)

    def _make_tracks(self, m):
        # Subtitle tracks: a cue every 2 s in each language.
        cues = range(0, 75)
        srt(os.path.join(m, "eng.srt"), [(k * 2000, k * 2000 + 1900, f"EMB ENG {k}") for k in cues])
        srt(os.path.join(m, "kor.srt"), [(k * 2000, k * 2000 + 1900, f"EMB KOR {k}") for k in cues])
        video = os.path.join(m, "plain.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=0x303030:s=480x270:r=25:d=150", "-f", "lavfi", "-i",
               "sine=r=48000:d=150", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", video)
        type(self).tracks = os.path.join(m, "tracks.mkv")
        ffmpeg("-i", video, "-i", os.path.join(m, "eng.srt"), "-i", os.path.join(m, "kor.srt"), "-map", "0",
               "-map", "1", "-map", "2", "-c", "copy", "-c:s", "srt", "-metadata:s:s:0", "language=eng",
               "-metadata:s:s:1", "language=kor", self.tracks)
        type(self).sami = os.path.join(m, "tracks.smi")
        sami(self.sami, [(k * 2000, f"SAMI EN {k}", f"SAMI KO {k}") for k in cues])

    def _make_info(self, m):
        # Media information: MP4, MKV with three audio streams, MP3 with ID3 tags.
        cls = type(self)
        cls.info_mp4 = os.path.join(m, "info.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=12", "-f", "lavfi", "-i", "sine=r=44100:d=12",
               "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest", cls.info_mp4)
        cls.info_mkv = os.path.join(m, "info.mkv")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=s=352x288:r=25:d=12", "-f", "lavfi", "-i", "sine=r=48000:d=12",
               "-f", "lavfi", "-i", "sine=f=600:r=48000:d=12", "-f", "lavfi", "-i", "sine=f=800:r=32000:d=12",
               "-map", "0", "-map", "1", "-map", "2", "-map", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
               "-c:a:0", "aac", "-ac:a:0", "2", "-c:a:1", "ac3", "-ac:a:1", "6", "-c:a:2", "libmp3lame",
               "-ac:a:2", "1", "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=kor",
               "-shortest", cls.info_mkv)
        cls.info_mp3 = os.path.join(m, "info.mp3")
        ffmpeg("-f", "lavfi", "-i", "sine=r=44100:d=12", "-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version",
               "3", "-metadata", "title=Probe", "-metadata", "artist=Tester", cls.info_mp3)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def start(self, device, size, args):
        x = window.XServer(*size)
        self.cleanup.append(x.close)
        home = tempfile.mkdtemp(prefix="kestrel-popups-")
        self.cleanup.append(lambda: shutil.rmtree(home, ignore_errors=True))
        h = Host(x, home, device, args)
        self.cleanup.append(h.stop)
        return x, home, h

    def test_picture_popup(self):
        self.need("picture")
        for device, w, h in PROFILES:
            with self.subTest(device=device):
                x, home, host = self.start(device, (w, h), [self.picture])
                surface = host.status()["surface"]
                sx, sy, sw, sh = surface
                # Strips along the top of the picture, above the popup's panel.
                # (below the simulated status bar, which covers the first 20 points of the window).
                grey = (sx + sw // 8, sy + 24, sw // 4, 12)
                colour = (sx + sw * 5 // 8, sy + 24, sw // 4, 12)
                # Every check of the screen waits for the picture to show what it should (a loaded machine draws
                # late), then looks again at the last shot to say what it saw.
                base = host.shot_until(f"popups-{device}-picture-before", lambda i: i.mean_luma(grey) > 100)
                self.assertGreater(base.mean_luma(grey), 100, "the grey picture shows")
                host.send("color")
                self.assertTrue(wait_for(lambda: host.find("slider"), 60), "the colour popup opened")
                host.click("colorEnableSwitch")
                self.assertTrue(wait_for(lambda: host.status()["colorEnabled"] == 1, 60))

                def slide_to(fraction):
                    s = host.find("slider")
                    x0, y0, ww, hh = s["visible"]
                    host.drag(x0 + ww // 2, y0 + hh // 2, x0 + int(ww * fraction))

                slide_to(0.85)
                self.assertTrue(wait_for(lambda: host.status()["colorValues"][0] > 0.2, 60))
                self.assertTrue(wait_for(lambda: (host.text("label") or "").startswith("+"), 60))
                bright = host.shot_until(f"popups-{device}-picture-bright",
                                         lambda i: i.mean_luma(grey) > base.mean_luma(grey) + 15)
                self.assertGreater(bright.mean_luma(grey), base.mean_luma(grey) + 15, "brightness raises luma")
                host.click("labelButton")  # reset: back to the picture as it was
                self.assertTextSoon(host, "label", "+0")
                host.click("contrastBtn")
                self.assertTextSoon(host, "selectLabel", "CONTRAST")
                slide_to(0.9)
                contrast = host.shot_until(f"popups-{device}-picture-contrast",
                                           lambda i: i.mean_luma(grey) > base.mean_luma(grey) + 8)
                self.assertGreater(contrast.mean_luma(grey), base.mean_luma(grey) + 8,
                                   "more contrast moves a light grey further from the middle")
                host.click("satruationBtn")
                slide_to(0.1)
                desat = host.shot_until(f"popups-{device}-picture-saturation",
                                        lambda i: i.mean_chroma(colour) < base.mean_chroma(colour) * 0.6)
                self.assertLess(desat.mean_chroma(colour), base.mean_chroma(colour) * 0.6, "less saturation")
                values = host.status()["colorValues"]
                host.close_popup()
                self.assertTrue(wait_for(lambda: not host.find("slider"), 60), "a touch outside closed the popup")
                self.assertTrue(wait_for(lambda: host.status()["popupEnds"] == 1, 60))
                record = host.status()["record"]
                self.assertEqual(record["useColorEffect"], 1)
                for i in range(3):
                    self.assertAlmostEqual(record["colorEffect"][i], values[i], places=3)
                self.assertEqual(host.quit(), 0)
                host = Host(x, home, device, [self.picture])
                self.cleanup.append(host.stop)
                again = host.status()
                self.assertEqual(again["colorEnabled"], 1, "colour control stays on for the file")
                for i in range(3):
                    self.assertAlmostEqual(again["colorValues"][i], values[i], places=3)
                reopened = host.shot_until(f"popups-{device}-picture-reopened",
                                           lambda i: 0 < i.mean_chroma(colour) < base.mean_chroma(colour) * 0.6
                                           and i.mean_luma(grey) > 100)
                self.assertGreater(reopened.mean_luma(grey), 100, "the picture shows again")
                self.assertLess(reopened.mean_chroma(colour), base.mean_chroma(colour) * 0.6)
                host.quit()

    def test_speed_popup(self):
        self.need("silent")
        device, w, h = PROFILES[0]
        x, home, host = self.start(device, (w, h), [self.silent])
        host.send("speed")
        self.assertTextSoon(host, "label", "1.00x")
        for _ in range(5):
            host.click("speedIncrease")
        self.assertTextSoon(host, "label", "1.50x")
        host.shot("popups-speed-150")
        self.assertAlmostEqual(host.rate_reached(1.5), 1.5, delta=1.5 * 0.05)
        for _ in range(7):
            host.click("speedIncrease")
        self.assertTextSoon(host, "label", "2.00x", "the speed stops at 2.0")
        host.shot("popups-speed-200")
        self.assertAlmostEqual(host.rate_reached(2.0), 2.0, delta=2.0 * 0.05)
        for _ in range(16):
            host.click("speedDecrease")
        self.assertTextSoon(host, "label", "0.50x", "the speed stops at 0.5")
        self.assertAlmostEqual(host.rate_reached(0.5), 0.5, delta=0.5 * 0.05)
        host.click("speedReset")
        self.assertTextSoon(host, "label", "1.00x")
        self.assertAlmostEqual(host.rate_reached(1.0), 1.0, delta=0.05)
        host.quit()

    def assertTextSoon(self, host, name, expected, msg=None):
        """The named widget's text, once the program has caught up with the last click."""
        wait_for(lambda: host.text(name) == expected, 60)
        self.assertEqual(host.text(name), expected, msg)

    def caption(self, host, i):
        return host.status().get(f"caption{i}", {}).get("text", "")

    def check_cues(self, host, index, prefix, delay, samples=6):
        """The caption shows cue k = floor((t - delay) / 2) away from the cue boundaries, in `samples` samples taken
        however long a busy machine needs for them (two minutes at most, for a hang)."""
        seen = 0
        end = time.time() + 120
        while seen < samples and time.time() < end:
            s = host.status()
            t = s["time"] - delay
            phase = t % 2.0
            if t > 0.3 and 0.35 < phase < 1.6:
                text = s.get(f"caption{index}", {}).get("text", "").strip()
                self.assertEqual(text, f"{prefix} {int(t // 2)}", f"at {s['time']:.2f} s")
                seen += 1
            time.sleep(0.23)
        self.assertEqual(seen, samples)

    def test_subtitle_popup(self):
        self.need("tracks")
        for device, w, h in PROFILES:
            with self.subTest(device=device):
                x, home, host = self.start(device, (w, h), [self.tracks, self.sami])
                # A new record chooses the first external language at the bottom, no second subtitle.
                self.assertTrue(wait_for(lambda: self.caption(host, 0).startswith("SAMI EN"), 60))
                host.send("subtitle")
                self.assertTrue(wait_for(lambda: host.find("dualSubView"), 60),
                                "two external languages: the two-row panel")
                self.assertTextSoon(host, "sub1NameLabel", "0:(E) ENCC")
                self.assertTextSoon(host, "sub2NameLabel", "OFF")
                host.click("sub2Next")
                host.click("sub2Next")
                self.assertTextSoon(host, "sub2NameLabel", "1 : (E) KRCC")
                host.close_popup()
                self.assertTrue(wait_for(lambda: self.caption(host, 1).startswith("SAMI KO"), 60))
                self.check_cues(host, 0, "SAMI EN", 0, samples=3)
                self.check_cues(host, 1, "SAMI KO", 0, samples=3)
                s = host.status()
                self.assertLess(s["caption1"]["rect"][1], s["caption0"]["rect"][1], "the second one stands on top")
                host.shot(f"popups-{device}-subtitles-two")
                if device == "phone":  # the rest once, in the tablet profile
                    host.quit()
                    continue

                # The embedded streams, in order, by their language tags.
                host.send("subtitle")
                host.click("sub1Next")
                host.click("sub1Next")
                self.assertTextSoon(host, "sub1NameLabel", "2 : (I) eng")
                host.close_popup()
                self.assertTrue(wait_for(lambda: self.caption(host, 0).startswith("EMB ENG"), 60))
                self.check_cues(host, 0, "EMB ENG", 0, samples=3)
                host.send("subtitle")
                host.click("sub1Next")
                self.assertTextSoon(host, "sub1NameLabel", "3 : (I) kor")
                host.click("sub1Next")  # the last choice: stays
                self.assertTextSoon(host, "sub1NameLabel", "3 : (I) kor")
                # Delays: one second later for the first, half a second earlier... then reset for the second.
                host.click("sub1DelayAdd")
                host.click("sub1DelayAdd")
                self.assertTextSoon(host, "sub1DelayText", "1.0")
                host.click("sub2DelayAdd")
                host.click("sub2DelayAdd")
                host.click("sub2DelayAdd")
                self.assertTextSoon(host, "sub2DelayText", "1.5")
                host.close_popup()
                self.assertTrue(wait_for(lambda: self.caption(host, 0).startswith("EMB KOR"), 60))
                self.check_cues(host, 0, "EMB KOR", 1.0)
                self.check_cues(host, 1, "SAMI KO", 1.5)
                host.shot(f"popups-{device}-subtitles-embedded")
                record = host.status()["record"]
                self.assertEqual((record["sub1index"], record["sub2index"]), (3, 1))
                self.assertAlmostEqual(record["sub1delay"], 1.0)
                self.assertAlmostEqual(record["sub2delay"], 1.5)
                self.assertEqual(host.quit(), 0)

                # The choice after a restart.
                host = Host(x, home, device, [self.tracks, self.sami])
                self.cleanup.append(host.stop)
                s = host.status()
                self.assertEqual((s["sub1"], s["sub2"]), (3, 1))
                self.assertTrue(wait_for(lambda: self.caption(host, 0).startswith("EMB KOR"), 60))
                self.assertTrue(wait_for(lambda: self.caption(host, 1).startswith("SAMI KO"), 60))
                self.check_cues(host, 0, "EMB KOR", 1.0, samples=3)
                self.check_cues(host, 1, "SAMI KO", 1.5, samples=3)
                host.quit()

    def test_information_popup(self):
        self.need("info")
        device, w, h = PROFILES[1]
        for path in (self.info_mp4, self.info_mkv, self.info_mp3):
            with self.subTest(file=os.path.basename(path)):
                x, home, host = self.start(device, (w, h), [path])
                probe = ffprobe(path)
                video = [s for s in probe["streams"] if s["codec_type"] == "video"
                         and not s.get("disposition", {}).get("attached_pic")]
                audio = [s for s in probe["streams"] if s["codec_type"] == "audio"]
                host.send("info")
                self.assertTextSoon(host, "filenameLabel", os.path.basename(path))
                details = host.text("videoDetails")
                self.assertIn(probe["format"]["format_name"].split(",")[0], details.replace("mov", "mov"))
                if video:
                    v = video[0]
                    self.assertTextSoon(host, "videoCodecName", v["codec_long_name"])
                    self.assertEqual(host.text("videoResolution"),
                                     f"{v['width']} x {v['height']} {v['pix_fmt'].upper()}")
                    num, den = (int(n) for n in v["avg_frame_rate"].split("/"))
                    self.assertIn(f"{num / den:.3g} fps", details)
                else:
                    self.assertTextSoon(host, "videoCodecName", "no video channel")
                host.shot(f"popups-info-{os.path.basename(path)}-video")
                host.click("audioButton")
                for n, a in enumerate(audio):
                    channels = a["channels"]
                    ch = f"{channels} CH" if channels <= 2 else f"{channels - 1}.1 Ch"
                    name = a["codec_name"].upper().replace("EAC3", "Dolby Digital Plus").replace("AC3",
                                                                                                  "Dolby Digital")
                    self.assertTextSoon(host, "audioCodecLabel", f"{name} {ch}")
                    lang = a.get("tags", {}).get("language", "Default")
                    if lang == "und":
                        lang = "und"
                    label = (f"{n} :" if len(audio) >= 2 else "") + f" {lang} "
                    self.assertEqual(host.text("currentAudioLabel").strip(), label.strip())
                    details = host.text("audioDetails")
                    self.assertIn(f"{a['sample_rate']} Hz", details)
                    if a.get("bit_rate"):
                        self.assertIn(f"{int(a['bit_rate']) // 1000} kb/s", details)
                    host.shot(f"popups-info-{os.path.basename(path)}-audio{n}")
                    host.click("audioNext")
                # The delay acts at once and is kept for the file.
                host.click("delayMinus")
                host.click("delayMinus")
                host.click("delayMinus")
                self.assertTextSoon(host, "delayLabel", "-0.3")
                if len(audio) >= 2:
                    host.click("audioPrev")  # choose stream 1 of several
                    chosen = audio[len(audio) - 2]["index"]
                host.close_popup()
                wait_for(lambda: abs(host.status()["record"]["audioDelay"] + 0.3) < 1e-4, 60)
                self.assertAlmostEqual(host.status()["record"]["audioDelay"], -0.3, places=4)
                if len(audio) >= 2:
                    self.assertTrue(wait_for(lambda: host.status().get("selectedAudio") == chosen, 60))
                    self.assertEqual(host.status()["record"]["audioIndex"], len(audio) - 2)
                host.quit()
                self.tearDown()
                self.cleanup = []

    def test_music_screen(self):
        for device, w, h in PROFILES:
            with self.subTest(device=device):
                home = tempfile.mkdtemp(prefix="kestrel-music-")
                self.cleanup.append(lambda: shutil.rmtree(home, ignore_errors=True))
                album = os.path.join(home, "Documents", "Album")
                os.makedirs(album)
                covers = {"01 Morning.mp3": "red", "02 Noon.flac": "blue", "03 Night.mp3": "green"}
                for i, (name, colour) in enumerate(covers.items()):
                    cover = os.path.join(home, f"cover{i}.png")
                    ffmpeg("-f", "lavfi", "-i", f"color=c={colour}:s=200x200", "-frames:v", "1", cover)
                    codec = ["-c:a", "flac"] if name.endswith(".flac") else ["-c:a", "libmp3lame", "-id3v2_version",
                                                                             "3"]
                    ffmpeg("-f", "lavfi", "-i", f"sine=f={400 + 100 * i}:r=44100:d=4", "-i", cover, "-map", "0",
                           "-map", "1", *codec, "-c:v", "mjpeg" if name.endswith(".mp3") else "png",
                           "-disposition:v", "attached_pic", "-metadata", f"title={name[3:-4]}",
                           "-metadata", f"artist=Artist {i}", "-metadata", "album=Test Album",
                           os.path.join(album, name))
                x = window.XServer(w, h)
                self.cleanup.append(x.close)
                host = Host(x, home, device, ["--music", album])
                self.cleanup.append(host.stop)
                s = host.status()["music"]
                self.assertEqual(s["title"], "01 Morning")
                self.assertEqual(s["detail"], "Artist 0 \u2014 Test Album")
                rows = s["rows"]
                self.assertEqual([r["name"] for r in rows], list(covers))
                self.assertEqual([r["artist"] for r in rows], ["Artist 0", "Artist 1", "Artist 2"])
                self.assertEqual([r["duration"] for r in rows], ["00:04"] * 3)
                self.assertEqual([r["playing"] for r in rows], [True, False, False])
                # The row art comes from a worker: each row's square shows its own cover once it has drawn it.
                def row_art(r):
                    rx, ry, rw, rh = r["rect"]
                    return (rx + 16, ry + 12, 24, 24)

                def rows_drawn(image):
                    return (image.count(row_art(rows[1]), lambda p: p[2] > 180 and p[0] < 80) > 200
                            and image.count(row_art(rows[2]), lambda p: p[1] > 90 and p[0] < 80) > 200)
                rows_image = host.shot_until(f"popups-{device}-music-rows", rows_drawn)
                host.send("musiclist 0")  # the phone's list button: the list covers the art there
                self.assertTrue(wait_for(lambda: not host.find("musicFullView"), 60), "the list panel hid")
                colour = {"red": lambda p: p[0] > 180 and p[1] < 80 and p[2] < 80,
                          "blue": lambda p: p[2] > 180 and p[0] < 80 and p[1] < 80,
                          "green": lambda p: p[1] > 90 and p[0] < 80 and p[2] < 80}
                # The tracks are short: the art is the one of whichever track plays at the shot (a shot taken
                # while the track changed is taken again).
                for _ in range(5):
                    before = host.status()
                    image = host.shot(f"popups-{device}-music")
                    now = host.status()
                    if before["played"] == now["played"]:
                        break
                host.send("musiclist 1")
                ax, ay, aw, ah = now["music"]["art"]
                art = (ax + aw // 4, ay + ah // 4, aw // 2, ah // 2)
                shown = colour[covers[now["played"][-1]]]
                self.assertGreater(image.count(art, shown), aw * ah // 8, "the playing track's cover is the art")
                self.assertGreater(rows_image.count(row_art(rows[1]), lambda p: p[2] > 180 and p[0] < 80), 200)
                self.assertGreater(rows_image.count(row_art(rows[2]), lambda p: p[1] > 90 and p[0] < 80), 200)
                # The tracks play in order, each marked in its turn.
                self.assertTrue(wait_for(lambda: len(host.status()["played"]) >= 3, 40))
                self.assertEqual(host.status()["played"][:3], list(covers))
                self.assertTrue(wait_for(lambda: host.status()["music"]["playingRow"] == 2, 60))
                # A tap on a row plays it.
                r0 = host.status()["music"]["rows"][0]["rect"]
                host.click_at(r0[0] + r0[2] // 2, r0[1] + r0[3] // 2)
                self.assertTrue(wait_for(lambda: host.status()["played"][-1] == "01 Morning.mp3", 60))
                host.shot(f"popups-{device}-music-tapped")
                host.quit()

    def test_style_page_restyles_playing_captions(self):
        self.need("tracks")
        device, w, h = PROFILES[0]
        x, home, host = self.start(device, (w, h), [self.tracks, self.sami])
        self.assertTrue(wait_for(lambda: self.caption(host, 0).startswith("SAMI EN"), 60))
        before = host.status()["caption0"]
        fx, fy, fw, fh = before["rect"]
        def white(image):
            return image.count((fx, fy, fw, fh), lambda p: min(p) > 220)
        white_before = white(host.shot_until("popups-style-before", lambda i: white(i) > 30))
        self.assertGreater(white_before, 30, "white caption text")
        host.send("style")
        for _ in range(8):
            host.click("fontSizeUp")
        host.click("colorButton")
        host.click("posUp")
        host.click("backButton")
        self.assertTrue(wait_for(lambda: not host.find("fontSizeUp"), 60))
        # The caption shown next is drawn in the new style.
        seen = {}

        def restyled():
            after = host.status().get("caption0")
            if not after or not after.get("text", "").strip():
                return False
            img = host.shot("popups-style-after")
            fx, fy, fw, fh = after["rect"]
            seen.update(black=img.count((fx, fy, fw, fh), lambda p: max(p) < 25),
                        white=img.count((fx, fy, fw, fh), lambda p: min(p) > 220),
                        bottom=after["frame"][1] + after["frame"][3])
            moved_up = seen["bottom"] < before["frame"][1] + before["frame"][3]
            return seen["black"] > 30 and seen["white"] > 30 and moved_up
        # Black text with a white outline, and the caption area moved up.
        self.assertTrue(wait_for(restyled, 30, step=0.3), (seen, before["frame"]))
        host.quit()


def check_tools():
    for tool in ("Xvfb", "openbox", "xdotool", "import", "convert", "ffmpeg", "ffprobe"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    if not os.path.exists(TOOL):
        sys.exit(f"no popup-host program at {TOOL}")


# The tests of this file; the subtitle and music tests run from files of their own (each its own CTest entry).
if __name__ == "__main__":
    check_tools()
    unittest.main(verbosity=2, defaultTest=["PopupsTest.test_picture_popup", "PopupsTest.test_speed_popup",
                                            "PopupsTest.test_information_popup"])
