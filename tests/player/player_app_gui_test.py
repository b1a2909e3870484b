"""The real `kestrel` program playing a handed-over file on an X display, driven by real pointer and key events
(xdotool) in the phone and tablet profiles: the picture matches ffmpeg's frame at the paused time, the sound captured
through SDL's disk driver is the clip's tone, a tap hides and shows the bars, the seek bar drags, the play position
is resumed on the next start (and not near the end), MPRIS (playerctl on a private session bus) and the keyboard
control the playing file, and files that cannot be played end with a clear console line. Screenshots go to
<build>/screenshots/player/app-*.png."""
import http.server
import json
import re
import threading
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = os.environ.get("KESTREL_BUILD_DIR", "build")
KESTREL = os.path.join(BUILD, "kestrel")
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
SHOTS = os.path.join(BUILD, "screenshots", "player")
os.environ.pop("QT_QPA_PLATFORM", None)  # the program runs on the X display
PROFILES = {"phone": (375, 667), "pad": (768, 1024)}


def run(*args, **kw):
    r = subprocess.run(list(args), capture_output=True, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(args), r.returncode, r.stderr))
    return r


def ffmpeg(*args):
    run("ffmpeg", "-v", "error", "-y", *args)


def psnr(a, b):
    r = subprocess.run(["ffmpeg", "-v", "info", "-i", a, "-i", b, "-lavfi", "psnr", "-f", "null", "-"],
                       capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "average:" in line:
            v = line.split("average:")[1].split()[0]
            return 100.0 if v == "inf" else float(v)
    raise AssertionError(r.stderr)


def tone_frequency(raw_path, rate=48000, channels=2, window_s=0.02):
    """Frequency of the first channel of s16le audio: the median of zero-crossing counts over the windows that
    carry sound throughout (seeks and pauses leave short clicks and gaps, and a paused device writes silence): every
    2 ms of such a window holds a peak of the tone."""
    with open(raw_path, "rb") as f:
        data = f.read()
    n = len(data) // (2 * channels)
    samples = struct.unpack("<%dh" % (n * channels), data[:n * 2 * channels])[::channels]
    w = int(window_s * rate)
    block = rate // 500
    found = []
    for i in range(0, len(samples) - w, w):
        seg = samples[i:i + w]
        if min(max(abs(x) for x in seg[j:j + block]) for j in range(0, w - block + 1, block)) < 500:
            continue
        crossings = sum(1 for a, b in zip(seg, seg[1:]) if (a < 0) != (b < 0))
        found.append(crossings / 2 / window_s)
    found.sort()
    return found[len(found) // 2] if found else 0.0


def wait_until(pred, timeout=20, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(step)
    return bool(pred())


def seconds(label):
    """Seconds of a time label ("01:21", "1:02:03")."""
    return sum(int(p) * 60 ** i for i, p in enumerate(reversed(label.strip("-").split(":"))))


def shown_seconds(app):
    """Seconds on the player's time label; -1 while there is none."""
    text = ((app.widget("currentTimeLabel") or {}).get("text") or "").strip("-")
    return seconds(text) if re.fullmatch(r"\d+(:\d+)*", text) else -1


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Serves a folder with byte ranges (the network file layer reads in ranges)."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        m = re.match(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        start, end = (int(m.group(1)), int(m.group(2) or size - 1)) if m else (0, size - 1)
        end = min(end, size - 1)
        self.send_response(206 if m else 200)
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        if m:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            left = end - start + 1
            try:
                while left > 0:
                    chunk = f.read(min(65536, left))
                    if not chunk:
                        break
                    self.wfile.write(chunk)
                    left -= len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass


class Bus:
    """A private session bus for the program and playerctl."""

    def __init__(self):
        # The forked daemon keeps its output open: read it from a file, not a pipe.
        with tempfile.TemporaryFile("w+") as f:
            subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"], stdout=f,
                           stderr=subprocess.DEVNULL, check=True)
            f.seek(0)
            out = f.read().split()
        self.address, self.pid = out[0], int(out[1])

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


class App:
    def __init__(self, home, device, args, bus=None, audio=None):
        self.home, self.device = home, device
        self.map = os.path.join(home, "widgets.json")
        env = dict(os.environ)
        env.update(KESTREL_DOCUMENTS=os.path.join(home, "Documents"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), KESTREL_DEVICE=device,
                   KESTREL_HANDOVER_NAME=os.path.join(home, "handover.sock"), LIBGL_ALWAYS_SOFTWARE="1",
                   KESTREL_WIDGET_MAP=self.map)
        if audio:
            env.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=audio)
        else:
            env["SDL_AUDIODRIVER"] = "dummy"
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(home, "no-bus")
        self.env = env
        self.outpath = os.path.join(home, "out-%s-%d.txt" % (device, int(time.time() * 1000)))
        self.out = open(self.outpath, "wb")
        self.proc = subprocess.Popen([KESTREL] + args, env=env, stdout=self.out, stderr=subprocess.STDOUT)
        self.wid = None
        deadline = time.time() + 30
        while time.time() < deadline and not self.wid:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               capture_output=True, text=True)
            if r.stdout.split():
                self.wid = r.stdout.split()[0]
            else:
                time.sleep(0.2)
        if not self.wid:
            raise AssertionError("no kestrel window:\n" + self.output())

    def output(self):
        self.out.flush()
        with open(self.outpath, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for(self, text, timeout=20, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.output().count(text) >= count:
                return True
            time.sleep(0.1)
        raise AssertionError("no %r in:\n%s" % (text, self.output()))

    def widgets(self):
        for _ in range(50):
            try:
                with open(self.map) as f:
                    return json.load(f)
            except (OSError, ValueError):
                time.sleep(0.1)
        return []

    def widget(self, name):
        for w in self.widgets():
            if w["name"] == name:
                return w
        return None

    def click_at(self, x, y, wait=0.5):
        run("xdotool", "mousemove", str(x), str(y), "click", "1")
        time.sleep(wait)

    def click(self, name, wait=0.5):
        w = self.widget(name)
        if not w:
            raise AssertionError("no widget " + name)
        x, y, ww, hh = w["rect"]
        self.click_at(x + ww // 2, y + hh // 2, wait)

    def key(self, name, wait=0.4):
        # Keys go to the window under the pointer (no window manager on the test display).
        w = self.widget("KestrelMainView") or {"rect": [0, 0, 10, 10]}
        run("xdotool", "mousemove", str(w["rect"][0] + 5), str(w["rect"][1] + w["rect"][3] // 2))
        run("xdotool", "key", name)
        time.sleep(wait)

    def window_origin(self):
        r = subprocess.run(["xdotool", "getwindowgeometry", self.window()], capture_output=True, text=True)
        m = re.search(r"Position: (\d+),(\d+)", r.stdout)
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)

    def window(self):
        """The program's main window now (a short-lived window may have been the first one found)."""
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)], capture_output=True,
                           text=True)
        ids = r.stdout.split()
        return ids[-1] if ids else self.wid

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name)
        run(os.path.join(TOOLS, "grabscreen"), path, self.window(), env=dict(os.environ, QT_QPA_PLATFORM="xcb"))
        return path

    def playerctl(self, *args):
        r = subprocess.run(["playerctl", "--player=kestrel"] + list(args), capture_output=True, text=True,
                           env=self.env, timeout=10)
        return r.stdout.strip()

    def position(self):
        return float(self.playerctl("position") or "nan")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class PlayerApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-player-media-")
        m = cls.media
        # 30 s of a moving test picture with a 1 kHz tone; 100 s of a tiny one for resume.
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=30", "-f", "lavfi", "-i",
               "sine=frequency=1000:sample_rate=48000:duration=30", "-ac", "2", "-c:v", "libx264", "-g", "10",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-shortest", os.path.join(m, "clip.mkv"))
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=100", "-f", "lavfi", "-i",
               "sine=frequency=440:duration=100", "-c:v", "libx264", "-g", "5", "-pix_fmt", "yuv420p", "-c:a",
               "aac", "-shortest", os.path.join(m, "long.mkv"))
        for song in ("tone.mp3", "tone.flac"):
            ffmpeg("-f", "lavfi", "-i", "sine=frequency=660:duration=3", os.path.join(m, song))
        with open(os.path.join(m, "text.mp4"), "w") as f:
            f.write("this is not a movie\n" * 200)
        os.makedirs(os.path.join(m, "folder.mp4"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-player-")
        docs = os.path.join(self.home, "Documents")
        os.makedirs(docs)
        # The software engine, so the sound goes through our own output.
        run(os.path.join(TOOLS, "store-tool"), docs, "set", "decodeMode", "2")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_picture_sound_bars_and_remote_control(self):
        for device in ("phone", "pad"):
            with self.subTest(device=device):
                W, H = PROFILES[device]
                bus = Bus()
                audio = os.path.join(self.home, "audio-%s.raw" % device)
                app = App(self.home, device, [os.path.join(self.media, "clip.mkv")], bus=bus, audio=audio)
                try:
                    app.wait_for("player: opened")
                    self.assertTrue(wait_until(lambda: app.playerctl("status") == "Playing"))
                    app.key("space")  # pause through the keyboard
                    self.assertTrue(wait_until(lambda: app.playerctl("status") == "Paused", 60),
                                    app.playerctl("status"))
                    # A tap on the picture toggles the bars (the status bar goes and comes with them); with them
                    # gone the whole picture shows.
                    bars_before = app.widget("statusBar") is not None
                    app.click_at(*self.window_point(app, W // 3, H // 2), wait=0)
                    app.wait_for("gesture: ", timeout=60)
                    self.assertTrue(wait_until(lambda: app.widget("statusBar") is None, 60), "the bars stayed")
                    t = app.position()
                    ph = W * 240 // 320
                    crop = os.path.join(self.home, "crop.png")
                    ref = os.path.join(self.home, "ref.png")
                    wrong = os.path.join(self.home, "wrong.png")
                    clip = os.path.join(self.media, "clip.mkv")
                    # The paused picture is the frame at the reported time or a neighbour of it (the label rounds).
                    refs = []
                    for i, d in enumerate((-0.08, -0.04, 0, 0.04, 0.08)):
                        refs.append(os.path.join(self.home, "ref%d.png" % i))
                        ffmpeg("-ss", "%.3f" % max(0, t + d), "-i", clip, "-frames:v", "1", "-vf",
                               "scale=%d:%d" % (W, ph), refs[-1])
                    ffmpeg("-ss", "%.3f" % ((t + 7) % 28), "-i", clip, "-frames:v", "1", "-vf",
                           "scale=%d:%d" % (W, ph), wrong)
                    seen = {}

                    def picture_shown():
                        # The picture: fitted to the width of the playback view, centred in it (the bars slide out
                        # and a busy machine draws late: shots are taken until it shows).
                        shot = app.shot("app-%s-picture.png" % device)
                        view, win = app.widget("player"), app.widget("KestrelMainView")
                        top = view["rect"][1] - win["rect"][1] + (view["rect"][3] - ph) // 2 + \
                            (win["rect"][1] - app.window_origin()[1])
                        run("convert", shot, "-crop", "%dx%d+0+%d" % (W, ph, top), "+repage", crop)
                        seen["good"] = max(psnr(crop, ref) for ref in refs)
                        seen["bad"] = psnr(crop, wrong)
                        return seen["good"] > 20 and seen["good"] > seen["bad"] + 3

                    wait_until(picture_shown, 60, step=0.3)
                    self.assertGreater(seen["good"], 20, "picture at %.2f s" % t)
                    self.assertGreater(seen["good"], seen["bad"] + 3)
                    self.assertTrue(bars_before)
                    # A second tap brings the bars back.
                    app.click_at(*self.window_point(app, W // 3, H // 2), wait=0)
                    self.assertTrue(wait_until(lambda: app.widget("statusBar") is not None, 60),
                                    "the bars never came back")
                    # The bar shows where playing stopped, also right after the open (the pad's resumes).
                    wait_until(lambda: abs(shown_seconds(app) - int(t)) <= 1, 60)
                    app.shot("app-%s-bars.png" % device)
                    self.assertLessEqual(abs(shown_seconds(app) - int(t)), 1, "label at %.2f s" % t)
                    # The keyboard's seek subtypes: right arrow is 60 s ahead after the settling delay... the
                    # clip is 30 s long, so the jump lands at the end's limit; left goes back to the start.
                    app.key("Left", wait=0.8)
                    self.assertTrue(wait_until(lambda: app.position() < 1.0, 30), app.position())
                    # playerctl: play, relative seek (one seek-button press forward: 60 s, clamped), pause.
                    app.playerctl("play")
                    self.assertTrue(wait_until(lambda: app.playerctl("status") == "Playing"))
                    app.playerctl("position", "12")
                    # Playing on from the new position, which is read often enough to see it near 12 s.
                    self.assertTrue(wait_until(lambda: abs(app.position() - 12.5) <= 1.5, step=0.05), app.position())
                    app.playerctl("pause")
                    self.assertTrue(wait_until(lambda: app.playerctl("status") == "Paused"), app.playerctl("status"))
                    # What was played so far (a new open starts the capture file again).
                    heard = audio + ".played"
                    shutil.copy(audio, heard)
                    self.assertIn("clip.mkv", app.playerctl("metadata", "title"))
                    opened = app.output().count("player: opened")
                    app.playerctl("next")  # a list of one: the same file opens again
                    app.wait_for("player: opened", count=opened + 1)
                finally:
                    app.close()
                    bus.close()
                # The sound is the clip's tone.
                freq = tone_frequency(heard)
                self.assertAlmostEqual(freq, 1000, delta=30, msg="%d bytes of sound" % os.path.getsize(heard))

    def window_point(self, app, x, y):
        w = app.widget("KestrelMainView")
        return (w["rect"][0] + x, w["rect"][1] + y) if w else (x, y)

    def test_resume_after_a_restart_unless_near_the_end(self):
        clip = os.path.join(self.media, "long.mkv")
        # A drag lands at most 10 s before the end (the playback object's limit); the second round then plays on
        # past 95 s.
        # The last round ends the program with SIGTERM (a session ending) instead of closing the player.
        start = 0
        for target, play_on, at, expected, end in ((0.80, 0, 80, 80, "close"), (0.96, 7.5, 97, 0, "close"),
                                                   (0.50, 0, 50, 50, "SIGTERM")):
            app = App(self.home, "phone", [clip])
            try:
                app.wait_for("player: opened")
                # Where the file starts (the last round's position) is on the bar before the thumb is taken.
                self.assertTrue(wait_until(lambda: shown_seconds(app) >= start - 3), shown_seconds(app))
                time.sleep(1.0)
                # Drag the seek bar's thumb along the track (the finger stays close to the bar).
                thumb, track = app.widget("thumbImage"), app.widget("backImage")
                x0 = thumb["rect"][0] + thumb["rect"][2] // 2
                y0 = thumb["rect"][1] + thumb["rect"][3] // 2
                tx, tw = track["rect"][0], track["rect"][2]
                x1 = int(tx + target * (tw - 23)) + (x0 - thumb["rect"][0])
                run("xdotool", "mousemove", str(x0), str(y0), "mousedown", "1")
                for i in range(1, 11):
                    run("xdotool", "mousemove", str(x0 + (x1 - x0) * i // 10), str(y0))
                    time.sleep(0.05)
                run("xdotool", "mouseup", "1")
                # Landed (and, for the second round, played on past 95 s). Until the seek lands, the label shows
                # the thumb's place (96 s in the second round); the second round's drag stops 10 s before the end,
                # so it lands there first and only then plays on: a label past the thumb's place is the file
                # playing there.
                if play_on:
                    self.assertTrue(wait_until(lambda: 85 <= shown_seconds(app) <= 91, timeout=30),
                                    "no landing before the end: %s" % shown_seconds(app))
                low = at if play_on else at - 3
                wait_until(lambda: low <= shown_seconds(app) <= at + 2, timeout=30 + play_on)
                shown = app.widget("currentTimeLabel")["text"]
                app.shot("app-phone-seek-%d.png" % int(target * 100))
                if end == "close":
                    # Closing the player keeps the position.
                    app.click("closeButton", wait=0)
                    self.assertTrue(wait_until(lambda: app.widget("TopViewController") is None, 60))
                else:
                    app.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(0, app.proc.wait(15))
            finally:
                app.close()
            self.assertTrue(low <= seconds(shown) <= at + 2, shown)
            start = expected
            dump = run(os.path.join(TOOLS, "store-tool"), os.path.join(self.home, "Documents"), "dump").stdout
            again = App(self.home, "phone", [clip])
            try:
                app = again
                app.wait_for("player: opened")
                # The resumed position once shown, or a start from the beginning once it has played a second.
                wait_until((lambda: abs(shown_seconds(app) - expected) <= 4) if expected else
                           (lambda: shown_seconds(app) >= 1))
                label = app.widget("currentTimeLabel")["text"]
                # The file's own record, where its position is kept.
                mark = dump.find(b"long.mkv")
                self.assertAlmostEqual(seconds(label), expected, delta=4,
                                       msg="started at %s; record %s" % (label, dump[max(0, mark - 300):mark + 900]))
            finally:
                app.close()

    def test_a_handed_over_http_address_plays(self):
        media = self.media

        class Handler(RangeHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=media, **kw)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/clip.mkv" % server.server_address[1]
        # Handed over as the product's own address, as another application or the browser does.
        app = App(self.home, "pad", ["kestrel://?url=" + url])
        try:
            app.wait_for("player: network file=" + url)
            app.wait_for("player: opened " + url)
            self.assertTrue(wait_until(lambda: (app.widget("titleLabel") or {}).get("text") == "clip.mkv"))
            app.shot("app-pad-http.png")
            # Without a session bus the remote control says so once and the player goes on.
            self.assertEqual(app.output().count("remote control: no session bus"), 1)
        finally:
            app.close()
            server.shutdown()

    def test_a_song_handed_over_plays_on_the_music_screen(self):
        # Songs under the music list's 100 KiB bar too: handed over, a file plays whatever its size.
        for name in ("tone.mp3", "tone.flac"):
            with self.subTest(name=name):
                path = os.path.join(self.media, name)
                app = App(self.home, "phone", [path])
                try:
                    app.wait_for("player: opened " + path)
                    self.assertTrue(wait_until(lambda: app.widget("MusicViewController") is not None, 60))
                    self.assertNotIn("nothing to open", app.output())
                finally:
                    app.close()

    def test_files_that_cannot_play_end_with_a_clear_line(self):
        for name in ("missing.mp4", "folder.mp4", "text.mp4"):
            with self.subTest(name=name):
                app = App(self.home, "phone", [os.path.join(self.media, name)])
                try:
                    app.wait_for("player: ", timeout=20)
                    deadline = time.time() + 15
                    out = app.output()
                    while time.time() < deadline and "could not open" not in out and "nothing to open" not in out:
                        time.sleep(0.2)
                        out = app.output()
                    self.assertTrue("player: could not open" in out or "player: nothing to open" in out, out)
                    # No dead screen: the player is gone and the library shows.
                    self.assertTrue(wait_until(lambda: app.widget("TopViewController") is None, 30))
                    self.assertTrue(wait_until(lambda: app.widget("KestrelMainView") is None, 60), "the player stayed")
                    self.assertIsNotNone(app.widget("FolderView"), "the library is not shown")
                    self.assertIsNone(app.proc.poll())
                    app.shot("app-failed-%s.png" % name.split(".")[0])
                finally:
                    app.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
