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

# The window's size, and where the library's rows lie in it (status bar 20, top bar 44, rows 67): the checks of the
# screenshots read the rows there. Controls are found by name in the program's widget map.
PROFILES = {
    "phone": {"size": (375, 667)},
    "pad": {"size": (768, 1024)},
}
MARK = "\u25cf"  # a passcode box holding a digit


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

    def widgets(self):
        """The program's widget map: what it shows, by object name, text and place on the screen."""
        try:
            with open(self.map) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def find_all(self, name, text=None):
        return [w for w in self.widgets() if not w.get("window") and w["name"] == name
                and (text is None or w.get("text") == text) and w["visible"][2] > 4 and w["visible"][3] > 4]

    def find(self, name, text=None):
        found = self.find_all(name, text)
        return found[0] if found else None

    def until(self, pred, timeout=60, what=""):
        """pred()'s value once it holds; a screenshot and a failure when it never does."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = pred()
            if value:
                return value
            time.sleep(0.1)
        value = pred()
        if not value:
            self.shot("missing")
            raise AssertionError("never came: %s\n%s" % (what, self.output()[-2000:]))
        return value

    def wait(self, name, text=None, timeout=60):
        """The widget once it is on screen."""
        return self.until(lambda: self.find(name, text), timeout, "%s %s" % (name, text))

    def round_trip(self):
        """A round trip through the program's main loop: the window is made a pixel taller and back, and the map is
        waited for to show each shape; a map read afterwards holds what the program had queued before."""
        window = self.until(lambda: next((w for w in self.widgets() if w.get("window")), None), what="the window")
        w, h = window["rect"][2:]
        for size in ([w, h + 1], [w, h]):
            run("xdotool", "windowsize", self.wid, *map(str, size))
            self.until(lambda: any(x.get("window") and x["rect"][2:] == size for x in self.widgets()),
                       what="the window at %s" % size)

    def settled(self, name, text=None):
        """The widget once it is on screen and holds still across a round trip (a screen sliding in carries its
        widgets away from where a touch was aimed)."""
        def still():
            before = self.wait(name, text)["visible"]
            self.round_trip()
            after = self.find(name, text)
            return after if after and after["visible"] == before else None
        return self.until(still, what="%s %s holding still" % (name, text))

    def tap(self, w):
        """A click in the middle of a widget of the map (its place is on the screen)."""
        x, y, cw, ch = w["visible"]
        run("xdotool", "mousemove", str(x + cw // 2), str(y + ch // 2), "click", "1")

    def type(self, text):
        run("xdotool", "type", "--delay", "30", text)

    def key(self, name):
        run("xdotool", "key", name)

    def drag(self, x0, y0, x1, y1):
        """A drag between two points of the screen."""
        run("xdotool", "mousemove", str(x0), str(y0), "mousedown", "1")
        for i in range(1, 9):
            run("xdotool", "mousemove", str(x0 + (x1 - x0) * i // 8), str(y0 + (y1 - y0) * i // 8))
        run("xdotool", "mouseup", "1")

    def enter_code(self, code):
        """Touches the passcode pad's keys, each once the box of the one before shows its mark (the fourth key's
        outcome is the caller's to wait for)."""
        self.settled("key" + code[0])
        for i, digit in enumerate(code):
            self.tap(self.wait("key" + digit))
            if i < 3:
                self.until(lambda: (self.find("number%d" % (i + 1)) or {}).get("text") == MARK,
                           what="the mark of digit %d" % (i + 1))

    def name_folder(self, name):
        """The new-folder button, a typed name and Return; done once the name panel has closed."""
        self.tap(self.wait("btnAddFolder"))
        self.wait("nameField")
        self.type(name)
        self.key("Return")
        self.until(lambda: not self.find("nameField"), what="the name panel closing")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, "app-%s-%s.png" % (name, self.device))
        run(os.path.join(TOOLS, "grabscreen"), path, self.wid)
        return path

    def open_library(self, first):
        """Touches the welcome screen's library button and waits until the list shows (the first row's folder icon
        is drawn) and holds still, a busy machine being slow to slide the screen in."""
        self.tap(self.settled("btnFolderView"))
        probe = os.path.join(os.path.dirname(self.out.name), "probe.png")

        def drawn():
            run(os.path.join(TOOLS, "grabscreen"), probe, self.wid)
            r, g, b = pixel(probe, 22, row_center(0))
            return r > 150 and 100 < g < 200 and b < 120
        self.until(drawn, what="the library's first row")
        self.settled("title", first)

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
            app.open_library("Sub")
            listing = app.shot("list")
            W = p["size"][0]
            # Rows in name order, folders first; the name that is not UTF-8 is listed too (the console shows its bytes).
            order = ["Sub", ".hidden.mkv", "bad\ufffd.mkv", "clip.mkv", "clip.srt", "clip2.avi", "empty.mp4", "song.mp3"]
            self.assertEqual(red_pixels(listing, (0, 64 + 67 * 2, W, 67)), 0)

            # Grid: thumbnails are made off the main thread and cached as JPEG; the clip's is its frame at second 3.
            app.tap(app.wait("btnToggleDisplayMode"))
            jpeg = os.path.join(docs, ".__InternalData__", "cache", "clip.mkv.jpg")
            deadline = time.time() + 90
            while time.time() < deadline and not os.path.exists(jpeg):
                time.sleep(0.3)
            self.assertTrue(os.path.exists(jpeg))
            # The grid holds the clip's item, with whatever the program had queued by then drawn.
            app.settled("name", "clip.mkv")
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
            app.tap(app.wait("btnToggleDisplayMode"))

            # A tap plays the clip with the whole folder as its play list, the sidecar subtitle in it.
            app.tap(app.settled("title", "clip.mkv"))
            line = "player: local file=clip.mkv list=%d entries" % len(order)
            self.assertIn(line, app.wait_output(line))
        finally:
            app.close()
        self.assertTrue(os.path.exists(os.path.join(docs.encode(), b"bad\xff.mkv")))

        # After playing (the player writes the record), the row shows the position and a red played bar.
        self.store(docs, "fileinfo", "add", "clip.mkv", "duration", "60", "playPosition", "30")
        app = App(home, device)
        try:
            app.open_library("Sub")
            listing = app.shot("progress")
            self.assertGreater(red_pixels(listing, (0, 64 + 67 * order.index("clip.mkv"), W, 67)), 3)

            # A typed name is one component: "../escape" makes nothing; "Fresh" makes the folder.
            app.name_folder("../escape")
            app.name_folder("Fresh")
            # Made by the time its row is listed.
            app.wait("title", "Fresh")
            self.assertTrue(os.path.isdir(os.path.join(docs, "Fresh")))
            self.assertFalse(os.path.exists(os.path.join(home, "escape")))
            self.assertFalse(os.path.exists(os.path.join(docs, "escape")))
            app.shot("created")

            # A leftward swipe on a row shows its delete button; touching it removes the file (and nothing else).
            x, y, rw, rh = app.settled("title", "empty.mp4")["visible"]
            y += rh // 2
            window_x = app.until(lambda: next((w for w in app.widgets() if w.get("window")), None))["rect"][0]
            app.drag(window_x + W - 40, y, window_x + W - 200, y)
            # Shown in place, without a slide (a resize of the window would hide it again: no round trip here).
            app.tap(app.wait("swipeDeleteButton"))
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
        row = app.settled("title", "Sub")["visible"]
        app.tap(app.wait("topButton"))
        # Edit mode makes the rows' lock buttons when it first shows them.
        app.tap(app.until(lambda: next((w for w in app.find_all("lockButton")
                                        if abs(w["visible"][1] - row[1]) < 40), None), what="Sub's lock button"))
        # A new code, then the same again once the pad asks for it.
        app.enter_code("1357")
        app.until(lambda: (app.find("infoLabel") or {}).get("text") == "Enter the passcode again"
                  and (app.find("number1") or {}).get("text") == "", what="the pad asking for the code again")
        app.enter_code("1357")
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
        app.until(lambda: not app.find("key1"), what="the pad going away")
        app.tap(app.wait("topButton"))
        app.until(lambda: not app.find_all("lockButton"), what="edit mode ending")
        app.shot("locked")

        # ".Sub" now sorts first. Opening asks for the code: a wrong one keeps the pad, the right one opens the folder
        # (its back row first).
        app.tap(app.settled("title", "Sub"))
        app.enter_code("0000")
        app.until(lambda: (app.find("infoLabel") or {}).get("text", "").startswith("The passcodes did not match.")
                  and (app.find("number1") or {}).get("text") == "", what="the wrong code refused")
        app.shot("pad")
        app.enter_code("1357")
        # The folder is listed on a worker: its file's row comes once the listing has landed.
        self.assertTrue(app.wait_widget("title", "inner.mkv"), app.output()[-2000:])
        app.until(lambda: not app.find("key1"), what="the pad going away")
        app.shot("opened")
        app.tap(app.settled("title", "inner.mkv"))
        line = "player: local file=inner.mkv list=2 entries"
        self.assertIn(line, app.wait_output(line))


if __name__ == "__main__":
    if not os.environ.get("DISPLAY") and shutil.which("xvfb-run"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1600x1200x24", sys.executable] + sys.argv)
    unittest.main()
