"""The real `kestrel` program on an X display under openbox, driven by real pointer and key events (xdotool),
browsing pages that this test serves on 127.0.0.1: an address typed without "http" loads and is kept in
settings.dat, back and forward work, a page's <video> enables the play button and the player gets that clip,
bookmarks are added (renamed on the way), reordered, opened and deleted through their screens, and pages that never
finish, are huge or redirect in a loop leave the browser usable. Screenshots go to <build>/screenshots/browser/."""
import http.server
import json
import os
import plistlib
import re
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kestrel_gui import start_window_manager  # noqa: E402

BUILD = os.environ.get("KESTREL_BUILD_DIR", "build")
KESTREL = os.path.join(BUILD, "kestrel")
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
SHOTS = os.path.join(BUILD, "screenshots", "browser")
os.environ.pop("QT_QPA_PLATFORM", None)

SETTINGS_ADDRESS_OFFSET = 2284 - 2048
# The controls are found by name in the program's widget map; the reload button, an action inside the address field,
# by the field's place.


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, **kw)


class Pages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    clip = b""
    log = []

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype="text/html; charset=utf-8", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def page(self, title, body, color):
        html = ("<!doctype html><html><head><title>%s</title></head><body style='margin:0;background:%s;"
                "font:40px sans-serif;color:white'><h1>%s</h1>%s</body></html>" % (title, color, title, body))
        self.reply(200, html.encode())

    def do_GET(self):
        path = urllib.parse.urlparse(self.path).path
        Pages.log.append(self.path)
        if path == "/a.html":
            self.page("Page A", "", "#2050a0")
        elif path == "/b.html":
            self.page("Page B", "", "#20a050")
        elif path == "/video.html":
            # The page says when its video plays (after the browser's own media script has seen it play).
            self.page("Clip page", "<video id=v autoplay muted loop width=320 height=240 src='/clip.webm'></video>"
                      "<script>document.getElementById('v').addEventListener('playing', function () {"
                      " fetch('/playing'); });</script>", "#303030")
        elif path == "/clip.webm":
            data = Pages.clip
            rng = self.headers.get("Range")
            m = re.match(r"bytes=(\d+)-(\d*)", rng or "")
            if m:
                start = int(m.group(1))
                end = int(m.group(2)) if m.group(2) else len(data) - 1
                part = data[start:end + 1]
                self.reply(206, part, "video/webm", [("Content-Range", "bytes %d-%d/%d" % (start, end, len(data))),
                                                     ("Accept-Ranges", "bytes")])
            else:
                self.reply(200, data, "video/webm", [("Accept-Ranges", "bytes")])
        elif path == "/never":
            # Headers and the start of a page, then nothing more for as long as the connection lasts.
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<html><body><h1>Never done</h1>")
            self.wfile.flush()
            time.sleep(120)
        elif path == "/big":
            size = 50 * 1024 * 1024
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = (b"<p>" + b"x" * 1017 + b"</p>\n")
            try:
                for _ in range(size // len(chunk)):
                    self.wfile.write(chunk)
                self.wfile.write(b" " * (size % len(chunk)))
            except (BrokenPipeError, ConnectionResetError):
                pass
            Pages.log.append("/big sent")
        elif path in ("/loop1", "/loop2"):
            other = "/loop2" if path == "/loop1" else "/loop1"
            self.reply(302, b"", headers=[("Location", other)])
        elif path == "/search":
            q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query).get("q", [""])[0]
            self.page("Search", "<p id=q>%s</p>" % q, "#602060")
        else:
            self.reply(404, b"<h1>missing</h1>")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class App:
    def __init__(self, home):
        self.home = home
        env = dict(os.environ)
        env.pop("QT_QPA_PLATFORM", None)
        self.map = os.path.join(home, "widgets.json")
        if os.path.exists(self.map):
            os.remove(self.map)
        env.update(KESTREL_DOCUMENTS=os.path.join(home, "Documents"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   KESTREL_DEVICE="pad", KESTREL_HANDOVER_NAME=os.path.join(home, "handover.sock"),
                   KESTREL_WIDGET_MAP=self.map,
                   LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy",
                   # The web engine's sandbox cannot run as root; it is switched off for this test process only.
                   QTWEBENGINE_DISABLE_SANDBOX="1", QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu")
        self.out = open(os.path.join(home, "out-%d.txt" % time.time_ns()), "wb")
        self.proc = subprocess.Popen([KESTREL], env=env, stdout=self.out, stderr=subprocess.STDOUT)
        self.find_window()

    def find_window(self):
        """The program's window. The web view makes the window switch to a GL surface, which replaces the X window,
        so it is looked up again before every event."""
        deadline = time.time() + 40
        while time.time() < deadline:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                               capture_output=True, text=True)
            if r.stdout.split():
                self.wid = r.stdout.split()[-1]
                return self.wid
            time.sleep(0.2)
        raise AssertionError("no kestrel window")

    def round_trip(self):
        """A round trip through the program's main loop: the window is made a pixel taller and back, and the map is
        waited for to show each shape; what the program had queued before has been handled by then."""
        window = self.until(lambda: next((w for w in self.widgets() if w.get("window")), None), "the window")
        w, h = window["rect"][2:]
        for size in ([w, h + 1], [w, h]):
            def shown():
                return any(x.get("window") and x["rect"][2:] == size for x in self.widgets())

            def took():
                # Sent again until the map shows it: the window it went to may be the one the first web view
                # replaces a moment later (the new one keeps the old size), or gone already.
                if not shown():
                    subprocess.run(["xdotool", "windowsize", self.find_window(), *map(str, size)],
                                   capture_output=True)
                return wait_until(shown, 5, 0.1)
            self.until(took, "the window at %s" % size)

    def keyboard_ready(self):
        """Waits until the window manager has given the keyboard to the program's window. Showing the first web
        view replaces the program's X window (see find_window): a touch on the old one is lost, and keys go to
        whichever window has the keyboard."""
        self.round_trip()  # the switch the browser's first showing queued has been made

        def focused():
            ours = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                                  capture_output=True, text=True).stdout.split()
            focus = subprocess.run(["xdotool", "getwindowfocus"], capture_output=True, text=True).stdout.strip()
            return focus in ours
        self.until(focused, "the keyboard on the program's window")

    def type(self, text):
        run("xdotool", "type", "--delay", "20", text)
        time.sleep(0.3)

    def widgets(self):
        """The program's widget map: what it shows, by object name, text and place on the screen."""
        try:
            with open(self.map) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def find_all(self, name, text=None):
        """The widgets of that name (and text) on screen, top to bottom."""
        return sorted((w for w in self.widgets() if not w.get("window") and w["name"] == name
                       and (text is None or w.get("text") == text) and w["visible"][2] > 4 and w["visible"][3] > 4),
                      key=lambda w: w["visible"][1])

    def find(self, name, text=None):
        found = self.find_all(name, text)
        return found[0] if found else None

    def until(self, pred, what, timeout=60):
        """pred()'s value once it holds; a screenshot and a failure when it never does."""
        value = wait_until(pred, timeout, 0.1)
        if not value:
            self.shot("missing")
            raise AssertionError("never came: %s\n%s" % (what, self.output()[-2000:]))
        return value

    def wait(self, name, text=None, timeout=60):
        return self.until(lambda: self.find(name, text), "%s %s" % (name, text), timeout)

    def tap(self, w):
        """A click in the middle of a widget of the map (its place is on the screen)."""
        x, y, cw, ch = w["visible"]
        run("xdotool", "mousemove", str(x + cw // 2), str(y + ch // 2), "click", "1")

    def press(self, name):
        """A click on the named button once it is on screen and enabled."""
        self.tap(self.until(lambda: next((w for w in self.find_all(name) if w.get("enabled", True)), None),
                            "%s enabled" % name))

    def reload(self):
        """A click on the reload button at the right end of the address field."""
        x, y, w, h = self.wait("adressField")["visible"]
        run("xdotool", "mousemove", str(x + w - 16), str(y + h // 2), "click", "1")

    def drag_between(self, a, b):
        """A drag from the middle of one widget of the map to the middle of another, in small paced steps."""
        x0, y0 = a["visible"][0] + a["visible"][2] // 2, a["visible"][1] + a["visible"][3] // 2
        x1, y1 = b["visible"][0] + b["visible"][2] // 2, b["visible"][1] + b["visible"][3] // 2
        run("xdotool", "mousemove", str(x0), str(y0), "mousedown", "1")
        for i in range(1, 9):
            run("xdotool", "mousemove", str(x0 + (x1 - x0) * i // 8), str(y0 + (y1 - y0) * i // 8))
            time.sleep(0.03)
        run("xdotool", "mouseup", "1")

    def key(self, *names):
        run("xdotool", "key", *names)
        time.sleep(0.4)

    def go(self, address):
        """Touches the address field, types over what it holds and, once the field shows the typed address, presses
        Return."""
        self.tap(self.wait("adressField"))
        self.key("ctrl+a")
        self.type(address)
        self.until(lambda: (self.find("adressField") or {}).get("text") == address, "the typed address " + address)
        self.key("Return")

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        path = os.path.join(SHOTS, name + ".png")
        self.find_window()
        run(os.path.join(TOOLS, "grabscreen"), path, self.wid)
        return path

    def maps(self):
        """The files mapped into the program: the libraries it has loaded."""
        with open("/proc/%d/maps" % self.proc.pid) as f:
            return f.read()

    def output(self):
        self.out.flush()
        with open(self.out.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


PAGE_A = (0x20, 0x50, 0xa0)  # the colour of a.html


def wait_until(pred, timeout=30, step=0.3):
    deadline = time.time() + timeout
    while time.time() < deadline:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def pixel(png, x, y):
    txt = subprocess.run(["convert", png, "-crop", "1x1+%d+%d" % (x, y), "+repage", "-depth", "8", "txt:-"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", txt)
    return tuple(int(v) for v in m.groups()) if m else (0, 0, 0)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestrel-browser-")
        clip = os.path.join(cls.home, "clip.webm")
        run("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "3",
            "-c:v", "libvpx", "-b:v", "300k", clip)
        with open(clip, "rb") as f:
            Pages.clip = f.read()
        cls.server = Server(("127.0.0.1", 0), Pages)
        cls.port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d" % cls.port
        os.makedirs(os.path.join(cls.home, "config", "kestrel"))
        with open(os.path.join(cls.home, "config", "kestrel", "defaults.ini"), "w") as f:
            f.write("[General]\nbrowserSearchHost=127.0.0.1:%d\n" % cls.port)
        # A window manager, as on a desktop: it gives the keyboard to the window that replaces the program's first.
        cls.wm = start_window_manager(dict(os.environ))
        cls.app = App(cls.home)
        cls.app.wait("btnBrowserView")
        cls.maps_before = cls.app.maps()
        cls.app.tap(cls.app.wait("btnBrowserView"))
        # Showing the browser loads the web engine: wait for it to be mapped (a busy machine takes its time).
        def engine_mapped():
            maps = cls.app.maps()
            return maps if "libQt6WebEngineCore" in maps and "libkestrel-web.so" in maps else None

        cls.maps_after = wait_until(engine_mapped, 120) or cls.app.maps()
        cls.app.wait("webView")
        cls.app.keyboard_ready()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        cls.wm.terminate()
        cls.wm.wait(10)
        cls.server.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_0_the_web_engine_loads_with_the_browser(self):
        # Started, the program has neither the web engine nor any GL loaded; showing the browser brings them in.
        for lib in ("libQt6WebEngineCore", "libGLX_mesa", "swrast_dri"):
            self.assertNotIn(lib, self.maps_before)
        self.assertIn("libQt6WebEngineCore", self.maps_after)
        self.assertIn("libkestrel-web.so", self.maps_after)
        self.assertNotIn("web screens not available", self.app.output())

    def stored_address(self):
        path = os.path.join(self.home, "Documents", ".__InternalData__", "settings.dat")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return ""
        return data[SETTINGS_ADDRESS_OFFSET:].split(b"\0")[0].decode("utf-8", "replace")

    def load(self, address, expect):
        """Types an address and waits until the finished load is stored."""
        self.app.go(address)
        if not wait_until(lambda: self.stored_address() == expect, 120):
            self.app.shot("not-loaded")
            self.fail("stored %r, wanted %r\n%s" % (self.stored_address(), expect, self.app.output()[-3000:]))

    def bookmarks(self):
        path = os.path.join(self.home, "Documents", ".__InternalData__", "bookmark.plist")
        run("plistutil", "-i", path, "-f", "xml")  # plistutil reads it
        with open(path, "rb") as f:
            archive = plistlib.load(f)
        objects = archive["$objects"]
        top = objects[archive["$top"]["Bookmark"].data]
        out = []
        for ref in top["NS.objects"]:
            item = objects[ref.data]
            self.assertEqual("BookmarkItem", objects[item["$class"].data]["$classname"])
            out.append((objects[item["Name"].data], objects[item["URL"].data]))
        return out

    def assertBookmarks(self, want):
        """The stored bookmarks become `want` (they are written once the screen has handled the touch)."""
        def stored():
            try:
                return self.bookmarks()
            except (OSError, ValueError, KeyError, AssertionError, subprocess.CalledProcessError):
                return None
        self.assertTrue(wait_until(lambda: stored() == want, 30), stored())

    def test_1_typed_address_back_forward_and_stored(self):
        self.load("127.0.0.1:%d/a.html" % self.port, self.base + "/a.html")
        self.load("127.0.0.1:%d/b.html" % self.port, self.base + "/b.html")
        self.app.shot("page-b")
        self.app.press("prevButton")
        self.assertTrue(wait_until(lambda: self.stored_address() == self.base + "/a.html", 120),
                        self.stored_address())
        # Page A's colour, once the page has been painted.
        self.assertTrue(wait_until(lambda: pixel(self.app.shot("back-to-a"), 600, 500) == PAGE_A, 60))
        self.app.press("nextButton")
        self.assertTrue(wait_until(lambda: self.stored_address() == self.base + "/b.html", 120),
                        self.stored_address())

    def test_2_bookmarks_through_the_screens(self):
        self.load("127.0.0.1:%d/a.html" % self.port, self.base + "/a.html")
        # Add: the name starts as the page title; the user renames it before saving. (The bookmark screens open in
        # a popover at once, without a slide.)
        self.app.tap(self.app.wait("addButton"))
        field = self.app.wait("nameField")
        self.app.shot("bookmark-add")
        self.app.tap(field)
        self.app.key("ctrl+a")
        self.app.type("My A")
        self.app.until(lambda: (self.app.find("nameField") or {}).get("text") == "My A", "the typed name")
        self.app.tap(self.app.wait("saveButton"))
        self.assertBookmarks([("My A", self.base + "/a.html")])
        self.load("127.0.0.1:%d/b.html" % self.port, self.base + "/b.html")
        self.app.tap(self.app.wait("addButton"))
        self.app.wait("nameField")
        self.app.tap(self.app.wait("saveButton"))
        self.assertBookmarks([("My A", self.base + "/a.html"), ("Page B", self.base + "/b.html")])
        # The list: move the last row to the top by its grip, delete a row, then open one.
        self.app.tap(self.app.wait("showBookmarkButton"))
        self.app.until(lambda: len(self.app.find_all("textLabel")) == 2, "the two bookmark rows")
        self.app.shot("bookmark-list")
        self.app.tap(self.app.wait("editButton"))
        grips = self.app.until(lambda: self.app.find_all("reorderGrip") if len(self.app.find_all("reorderGrip")) == 2
                               else None, "the rows' grips")
        self.app.shot("bookmark-list-editing")
        self.app.drag_between(grips[1], grips[0])
        self.assertBookmarks([("Page B", self.base + "/b.html"), ("My A", self.base + "/a.html")])
        # The rows are shown in their new order before the first one's delete button is touched.
        self.app.until(lambda: [w["text"] for w in self.app.find_all("textLabel")] == ["Page B", "My A"],
                       "the rows in their new order")
        self.app.tap(self.app.find_all("deleteButton")[0])
        self.assertBookmarks([("My A", self.base + "/a.html")])
        self.app.until(lambda: [w["text"] for w in self.app.find_all("textLabel")] == ["My A"], "the row left")
        self.app.tap(self.app.wait("editButton"))
        self.app.until(lambda: not self.app.find_all("reorderGrip"), "the list out of editing")
        self.app.tap(self.app.wait("textLabel", "My A"))
        self.assertTrue(wait_until(lambda: self.stored_address() == self.base + "/a.html", 120),
                        self.stored_address())
        # Page A, with the list closed.
        self.assertTrue(wait_until(lambda: pixel(self.app.shot("bookmark-opened"), 600, 500) == PAGE_A, 60))

    def test_3_hostile_pages_leave_the_browser_usable(self):
        # Each is under way, or as far as it goes, before the next page is asked for: the page that never ends has
        # been asked for, the big one sent whole (or refused part way), the loop followed until the engine gave up.
        hostile = {"never": lambda: "/never" in Pages.log,
                   "big": lambda: "/big sent" in Pages.log,
                   "loop": lambda: sum(p.startswith("/loop") for p in Pages.log) >= 20}
        for name, path in (("never", "/never"), ("big", "/big"), ("loop", "/loop1")):
            self.app.go("127.0.0.1:%d%s" % (self.port, path))
            # The big page goes as fast as the engine lays it out: 25 s on a machine at half load, over a minute
            # beside a full test run.
            self.assertTrue(wait_until(hostile[name], 300), Pages.log)
            self.app.shot("hostile-" + name)
            self.load("127.0.0.1:%d/a.html" % self.port, self.base + "/a.html")
        # A host that cannot be found: one search for what was typed, with "http://" in front.
        want = "/search?q=" + urllib.parse.quote("http://nosuch-host.invalid", safe="")
        del Pages.log[:]
        self.app.go("nosuch-host.invalid")
        self.assertTrue(wait_until(lambda: want in Pages.log, 120), Pages.log)
        self.app.shot("search")
        # Once a later page has loaded, the failed address has been handled: it was searched for once.
        self.load("127.0.0.1:%d/a.html" % self.port, self.base + "/a.html")
        self.assertEqual(1, sum(1 for p in Pages.log if p.startswith("/search")), Pages.log)

    def test_4_video_is_caught_once_and_handed_to_the_player(self):
        clip_url = self.base + "/clip.webm"
        self.load("127.0.0.1:%d/video.html" % self.port, self.base + "/video.html")
        caught = "browser: caught " + clip_url
        self.assertTrue(wait_until(lambda: caught in self.app.output(), 60), self.app.output()[-3000:])
        self.assertTrue(wait_until(lambda: "/playing" in Pages.log, 120), Pages.log[-10:])
        self.app.shot("video-caught")
        # The same clip again (a reload keeps the last catch): not offered a second time, once the reloaded page's
        # video plays.
        played = Pages.log.count("/playing")
        self.app.reload()
        self.assertTrue(wait_until(lambda: Pages.log.count("/playing") > played, 120), Pages.log[-10:])
        self.assertEqual(1, self.app.output().count(caught))
        self.app.press("playButton")
        line = "player: network file=%s list=1 entries encoding=0" % clip_url
        self.assertTrue(wait_until(lambda: line in self.app.output(), 60), self.app.output()[-3000:])
        self.app.shot("player-opened")

    def test_5_a_restart_reopens_the_last_page(self):
        Browser.app.close()
        del Pages.log[:]
        Browser.app = App(self.home)
        Browser.app.tap(Browser.app.wait("btnBrowserView"))
        self.assertTrue(wait_until(lambda: "/video.html" in Pages.log, 120), Pages.log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
