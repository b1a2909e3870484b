#!/usr/bin/env python3
"""A file handed to the running `kestrel` (a second `kestrel URL`, through the hand-over socket) under a window
manager, in a new user's home: while the file's first pictures and sound are still on their way, its first picture is
on screen, already where it stays, and the window answers the window manager's ping; only once the rest of the file
has come is the file reported opened. The file comes from a local HTTP server that sends its first half second at
once and the rest when the test says. Screenshots: <build>/screenshots/open/*.png."""
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg  # noqa: E402
from player_resume_gui_test import store  # noqa: E402

wait_for = window.wait_for
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(window.BUILD, "tests", "tools")
NEW_USER = ("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")
OPENED = "player: opened"


def red(px):
    r, g, b = px
    return r > 150 and g < 90 and b < 90


def picture_rect(png):
    """Where the clip's red picture lies on screen, read along a row and a column clear of the screen's centre
    (the activity indicator) and of its right-hand panel: (left, top, bottom), or None."""
    img = window.Image(png)
    x = img.width // 4
    column = [y for y in range(img.height) if red(img.rgb(x, y))]
    if not column:
        return None
    y = (column[0] + column[-1]) // 2 + 30
    row = [xx for xx in range(img.width // 2) if red(img.rgb(xx, y))]
    return (row[0] if row else -1, column[0], column[-1])


class Feed(http.server.ThreadingHTTPServer):
    """Serves one file on 127.0.0.1: the bytes before `held` at once, the rest once `release` is set."""

    daemon_threads = True

    def __init__(self, data, held):
        self.data, self.held = data, held
        self.release = threading.Event()
        super().__init__(("127.0.0.1", 0), FeedHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.server_address[1], name)


class FeedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        data, held = self.server.data, self.server.held
        m = re.match(r"bytes=(\d+)-", self.headers.get("Range", ""))
        start = int(m.group(1)) if m else 0
        self.send_response(206 if m else 200)
        self.send_header("Content-Length", str(len(data) - start))
        self.send_header("Accept-Ranges", "bytes")
        if m:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        self.end_headers()
        try:
            if start < held:
                self.wfile.write(data[start:held])
                self.wfile.flush()
            self.server.release.wait()
            self.wfile.write(data[max(start, held):])
        except (BrokenPipeError, ConnectionResetError):
            pass


class OpenWhileWaiting(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-open-media-")
        # A red picture with a tone; its index at the front, so the reader needs nothing from the end.
        cls.clip = os.path.join(cls.media, "red.mp4")
        ffmpeg("-f", "lavfi", "-i", "color=c=red:size=640x360:rate=25:duration=6", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=6", "-ac", "2", "-c:v", "libx264", "-g", "25",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-shortest", cls.clip)
        # The bytes up to the first sound of half a second: the first pictures, but not the second of sound the
        # file waits for before it is ready.
        packets = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                  "packet=pts_time,pos", "-of", "csv=p=0", cls.clip],
                                 capture_output=True, text=True, check=True).stdout.split()
        cls.held = next(int(pos) for pts, pos in (p.split(",")[:2] for p in packets) if float(pts) >= 0.5)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def test_first_picture_shows_and_the_window_answers_while_the_file_buffers(self):
        home = tempfile.mkdtemp(prefix="kestrel-open-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", "2")  # the core decodes: the system player would ask for the file too
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        k = window.Kestrel(x, home, "pad", [], env={"HOME": home}, unset=NEW_USER)
        self.addCleanup(k.stop)

        with open(self.clip, "rb") as f:
            feed = Feed(f.read(), self.held)
        self.addCleanup(feed.server_close)
        self.addCleanup(feed.shutdown)
        self.addCleanup(feed.release.set)
        subprocess.run([window.KESTREL, feed.url("arriving.mp4")], env=k.env, check=True, timeout=60,
                       capture_output=True)

        shots = os.path.join("open", "waiting")
        # The first picture where it holds still: the player's screen may still be sliding in over the last few
        # pixels when it first shows.
        seen = []

        def still():
            seen.append(picture_rect(x.shot(shots)))
            return seen[-1] if seen[-1] and seen[-2:] == [seen[-1]] * 2 else None

        first = wait_for(still, 60, 0.05)
        self.assertTrue(first, "the first picture never showed: " + k.output()[-2000:])
        self.assertNotIn(OPENED, k.output(), "reported opened before the rest of the file came")
        ping = subprocess.run([os.path.join(TOOLS, "wm-ping"), str(k.proc.pid), "--once"], env=x.env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(ping.stdout.strip(), "answered", ping.stderr)
        self.assertNotIn(OPENED, k.output(), "the ping was answered only once the file was ready")

        feed.release.set()
        self.assertTrue(wait_for(lambda: OPENED in k.output(), 60), k.output()[-2000:])
        # Placed once: where the first picture showed is where the picture stays. Edges are read by colour, and the
        # pixel at an edge blends with the black beside it differently from one picture to the next (a pixel either
        # way; a placement animated from elsewhere is off by far more).
        settled = picture_rect(x.shot(os.path.join("open", "opened")))
        self.assertTrue(settled, "no picture once opened")
        self.assertTrue(all(abs(a - b) <= 2 for a, b in zip(settled, first)), (first, settled))


if __name__ == "__main__":
    unittest.main()
