"""The real `kestrel` program on an X display, driven by real pointer and key events (xdotool): the library lists a
Documents folder made with ffmpeg, shows thumbnails of the right frame, plays a tapped clip with its folder, shows
the recorded progress, makes a folder from a typed name and locks a folder behind the passcode pad. Screenshots go
to <build>/screenshots/library/app-*.png."""
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from stacks import thread_stacks  # noqa: E402

BUILD = os.environ.get("KESTREL_BUILD_DIR", "build")
KESTREL = os.path.join(BUILD, "kestrel")
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
SHOTS = os.path.join(BUILD, "screenshots", "library")
# The program and the screen grabber run on the X display, not on Qt's offscreen platform.
os.environ.pop("QT_QPA_PLATFORM", None)

# Window points of the welcome screen's library button, and of the library's parts (status bar 20, top bar 44,
# rows 67, bottom bar 49 with buttons placed by their tags).
PROFILES = {
    "phone": {"size": (375, 667), "library": (187, 402),
              "buttons": {"sort": (110, 638), "grid": (265, 638), "add": (343, 638)}},
    "pad": {"size": (768, 1024), "library": (620, 586),
            "buttons": {"sort": (307, 995), "grid": (153, 995), "add": (614, 995)}},
}
KEYS = {"1": (97, 328), "2": (187, 328), "3": (277, 328), "4": (97, 392), "5": (187, 392), "6": (277, 392),
        "7": (97, 456), "8": (187, 456), "9": (277, 456), "0": (187, 520)}  # phone pad


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, **kw)


def ffmpeg(*args):
    run("ffmpeg", "-v", "error", "-y", *args)


def row_center(i):
    return 64 + 67 * i + 33


class App:
    def __init__(self, home, device):
        self.home, self.device = home, device
        self.profile = PROFILES[device]
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        self.map = os.path.join(home, "widgets-%s.json" % device)
        env.update(KESTREL_DOCUMENTS=os.path.join(home, "Documents"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), KESTREL_DEVICE=device, KESTREL_WIDGET_MAP=self.map,
                   KESTREL_HANDOVER_NAME=os.path.join(home, "handover.sock"), LIBGL_ALWAYS_SOFTWARE="1",
                   SDL_AUDIODRIVER="dummy")
        self.out = open(os.path.join(home, "out-%s.txt" % device), "wb")
        self.proc = subprocess.Popen([KESTREL], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        self.wid = None
        deadline = time.time() + 30
        while time.time() < deadline and not self.wid:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               capture_output=True, text=True)
            ids = r.stdout.split()
            if ids:
                self.wid = ids[0]
            else:
                time.sleep(0.2)
        if not self.wid:
            said = self.output()[-3000:]
            running = self.proc.poll() is None
            screen = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, timeout=30)
            raise AssertionError("no kestrel window (running: %s; the X server on %s answers: %s); it said:\n%s\n%s" %
                                 (running, os.environ.get("DISPLAY"), (screen.stdout + screen.stderr).strip(), said,
                                  thread_stacks(self.proc.pid) if running else ""))
        time.sleep(1.0)

    def click(self, x, y, wait=0.6):
        run("xdotool", "mousemove", "--window", self.wid, str(x), str(y), "click", "1")
        time.sleep(wait)

    def type(self, text):
        run("xdotool", "type", "--delay", "30", text)
        time.sleep(0.3)

    def key(self, name):
        run("xdotool", "key", name)
        time.sleep(0.6)

    def drag(self, x0, y0, x1, y1):
        run("xdotool", "mousemove", "--window", self.wid, str(x0), str(y0), "mousedown", "1")
        for i in range(1, 9):
            run("xdotool", "mousemove", "--window", self.wid, str(x0 + (x1 - x0) * i // 8), str(y0 + (y1 - y0) * i // 8))
        run("xdotool", "mouseup", "1")
        time.sleep(0.5)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, "app-%s-%s.png" % (name, self.device))
        run(os.path.join(TOOLS, "grabscreen"), path, self.wid)
        return path

    def open_library(self):
        """Touches the welcome screen's library button and waits until the list shows (the first row's folder icon
        is drawn), a busy machine being slow to slide the screen in."""
        self.click(*self.profile["library"], wait=0.5)
        deadline = time.time() + 30
        probe = os.path.join(os.path.dirname(self.out.name), "probe.png")
        while time.time() < deadline:
            run(os.path.join(TOOLS, "grabscreen"), probe, self.wid)
            r, g, b = pixel(probe, 22, row_center(0))
            if r > 150 and 100 < g < 200 and b < 120:
                time.sleep(0.5)
                return
            time.sleep(0.3)
        raise AssertionError("the library did not show")

    def wait_widget(self, name, text, timeout=30):
        """Waits until the program shows a widget of that name and text (its widget map says so)."""
        def shown():
            try:
                with open(self.map) as f:
                    return any(w["name"] == name and w.get("text") == text and w["visible"][2] > 4
                               for w in json.load(f))
            except (OSError, ValueError):
                return False
        deadline = time.time() + timeout
        while time.time() < deadline and not shown():
            time.sleep(0.2)
        return shown()

    def output(self):
        self.out.flush()
        with open(self.out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=20):
        """The console output once it holds text, or as it stands after timeout seconds (a busy machine is slow)."""
        deadline = time.time() + timeout
        while time.time() < deadline and text not in self.output():
            time.sleep(0.2)
        return self.output()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def red_pixels(png, box):
    """Pixels of the accent red inside box (x, y, w, h) of a PNG."""
    x, y, w, h = box
    txt = subprocess.run(["convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    count = 0
    for m in re.finditer(r"\((\d+),(\d+),(\d+)", txt):
        r, g, b = (int(v) for v in m.groups())
        if r > 180 and g < 110 and b < 100:
            count += 1
    return count


def pixel(png, x, y):
    txt = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", txt)
    return tuple(int(v) for v in m.groups()) if m else (0, 0, 0)


def psnr(a, b):
    r = subprocess.run(["ffmpeg", "-i", a, "-i", b, "-lavfi", "psnr", "-f", "null", "-"], capture_output=True, text=True)
    m = re.search(r"average:([0-9.]+|inf)", r.stderr)
    return float("inf") if m and m.group(1) == "inf" else float(m.group(1)) if m else 0.0


def size_of(image):
    r = run("ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0",
            image, text=True)
    w, h = r.stdout.strip().split(",")[:2]
    return int(w), int(h)


class LibraryApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-libapp-media-")
        m = cls.media
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=6", "-f", "lavfi", "-i", "sine=duration=6",
               "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", m + "/clip.mkv")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3", "-c:v", "mpeg4", m + "/clip2.avi")
        ffmpeg("-f", "lavfi", "-i", "sine=duration=3", m + "/song.mp3")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def make_home(self):
        home = tempfile.mkdtemp(prefix="kestrel-libapp-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, "Documents")
        os.makedirs(os.path.join(docs, "Sub"))
        for name in ("clip.mkv", "clip2.avi", "song.mp3"):
            shutil.copy(os.path.join(self.media, name), docs)
        shutil.copy(os.path.join(self.media, "clip.mkv"), os.path.join(docs, "Sub", "inner.mkv"))
        shutil.copy(os.path.join(self.media, "clip2.avi"), os.path.join(docs, ".hidden.mkv"))
        with open(os.path.join(docs, "clip.srt"), "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,000\nHello\n")
        open(os.path.join(docs, "empty.mp4"), "w").close()
        with open(os.path.join(docs.encode(), b"bad\xff.mkv"), "wb") as f:
            f.write(b"x")
        return home, docs

    def store(self, docs, *args):
        run(os.path.join(TOOLS, "store-tool"), docs, *args)

    def test_library_end_to_end(self):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            self.skipTest("needs xdotool and the kestrel program")
        for device in ("phone", "pad"):
            with self.subTest(device=device):
                self.run_profile(device)

    def run_profile(self, device):
        home, docs = self.make_home()
        # The thumbnail is taken at the resume position: second 3 of the clip.
        self.store(docs, "fileinfo", "add", "clip.mkv", "playPosition", "3")
        app = App(home, device)
        p = app.profile
        try:
            app.open_library()
            listing = app.shot("list")
            W = p["size"][0]
            # Rows in name order, folders first; the name that is not UTF-8 is listed too (the console shows its bytes).
            order = ["Sub", ".hidden.mkv", "bad\ufffd.mkv", "clip.mkv", "clip.srt", "clip2.avi", "empty.mp4", "song.mp3"]
            self.assertEqual(red_pixels(listing, (0, 64 + 67 * 2, W, 67)), 0)

            # Grid: thumbnails are made off the main thread and cached as JPEG; the clip's is its frame at second 3.
            app.click(*p["buttons"]["grid"], wait=0.5)
            jpeg = os.path.join(docs, ".__InternalData__", "cache", "clip.mkv.jpg")
            deadline = time.time() + 90
            while time.time() < deadline and not os.path.exists(jpeg):
                time.sleep(0.3)
            self.assertTrue(os.path.exists(jpeg))
            time.sleep(1.5)
            app.shot("grid")
            w, h = size_of(jpeg)
            self.assertEqual(max(w, h) in (229, 230, 459, 460), True, (w, h))
            ref = os.path.join(home, "ref.png")
            ffmpeg("-ss", "3", "-i", os.path.join(docs, "clip.mkv"), "-frames:v", "1", "-vf", "scale=%d:%d" % (w, h), ref)
            wrong = os.path.join(home, "wrong.png")
            ffmpeg("-ss", "0", "-i", os.path.join(docs, "clip.mkv"), "-frames:v", "1", "-vf", "scale=%d:%d" % (w, h),
                   wrong)
            self.assertGreater(psnr(jpeg, ref), 28)
            self.assertGreater(psnr(jpeg, ref), psnr(jpeg, wrong) + 3)
            app.click(*p["buttons"]["grid"], wait=0.8)

            # A tap plays the clip with the whole folder as its play list, the sidecar subtitle in it.
            app.click(W // 2, row_center(order.index("clip.mkv")), wait=0.5)
            line = "player: local file=clip.mkv list=%d entries" % len(order)
            self.assertIn(line, app.wait_output(line))
        finally:
            app.close()
        self.assertTrue(os.path.exists(os.path.join(docs.encode(), b"bad\xff.mkv")))

        # After playing (the player writes the record), the row shows the position and a red played bar.
        self.store(docs, "fileinfo", "add", "clip.mkv", "duration", "60", "playPosition", "30")
        app = App(home, device)
        try:
            app.open_library()
            listing = app.shot("progress")
            self.assertGreater(red_pixels(listing, (0, 64 + 67 * order.index("clip.mkv"), W, 67)), 3)

            # A typed name is one component: "../escape" makes nothing; "Fresh" makes the folder.
            app.click(*p["buttons"]["add"], wait=0.8)
            app.type("../escape")
            app.key("Return")
            app.click(*p["buttons"]["add"], wait=0.8)
            app.type("Fresh")
            app.key("Return")
            self.assertTrue(os.path.isdir(os.path.join(docs, "Fresh")))
            self.assertFalse(os.path.exists(os.path.join(home, "escape")))
            self.assertFalse(os.path.exists(os.path.join(docs, "escape")))
            app.shot("created")

            # A leftward swipe on a row shows its delete button; touching it removes the file (and nothing else).
            rows = ["Fresh", "Sub", ".hidden.mkv", "bad\ufffd.mkv", "clip.mkv", "clip.srt", "clip2.avi", "empty.mp4", "song.mp3"]
            y = row_center(rows.index("empty.mp4"))
            app.drag(W - 40, y, W - 200, y)
            app.click(W - 38, y, wait=1.0)
            deadline = time.time() + 30
            while time.time() < deadline and os.path.exists(os.path.join(docs, "empty.mp4")):
                time.sleep(0.2)
            self.assertFalse(os.path.exists(os.path.join(docs, "empty.mp4")))
            self.assertTrue(os.path.exists(os.path.join(docs, "song.mp3")))

            if device == "phone":
                self.lock_on_phone(app, docs, W)
        finally:
            app.close()

    def lock_on_phone(self, app, docs, W):
        # Folders first: Fresh, Sub. Edit mode, then Sub's lock button (left of the rename button).
        app.click(W - 28, 42)
        app.click(W - 88 + 22, row_center(1))
        for attempt in range(2):
            for digit in "1357":
                app.click(*KEYS[digit], wait=0.15)
            time.sleep(0.8)
        # The lock is done once the folder is hidden and the lock list holds it.
        hidden = os.path.join(docs, ".Sub")
        store = os.path.join(docs, ".__InternalData__", "password.plist")

        def locks():
            try:
                with open(store, "rb") as f:
                    return plistlib.load(f)
            except (OSError, plistlib.InvalidFileException):
                return []

        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (os.path.isdir(hidden) and locks()):
            time.sleep(0.1)
        self.assertTrue(os.path.isdir(hidden))
        self.assertFalse(os.path.exists(os.path.join(docs, "Sub")))
        # The code is kept as a salted hash, in a file only its owner reads.
        self.assertEqual([e["path"] for e in locks()], [os.path.join(docs, "Sub")])
        self.assertTrue(locks()[0]["password"].startswith("pbkdf2-sha256$"))
        self.assertEqual(os.stat(store).st_mode & 0o777, 0o600)
        app.click(W - 28, 42)
        app.shot("locked")

        # ".Sub" now sorts first. Opening asks for the code: a wrong one keeps the pad, the right one opens the folder
        # (its back row first).
        app.click(W // 2, row_center(0))
        for digit in "0000":
            app.click(*KEYS[digit], wait=0.15)
        time.sleep(0.8)
        app.shot("pad")
        for digit in "1357":
            app.click(*KEYS[digit], wait=0.15)
        # The folder is listed on a worker: its file's row comes once the listing has landed.
        self.assertTrue(app.wait_widget("title", "inner.mkv"), app.output()[-2000:])
        app.shot("opened")
        app.click(W // 2, row_center(1), wait=0.5)
        line = "player: local file=inner.mkv list=2 entries"
        self.assertIn(line, app.wait_output(line))


if __name__ == "__main__":
    if not os.environ.get("DISPLAY") and shutil.which("xvfb-run"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", sys.executable] + sys.argv)
    unittest.main()
