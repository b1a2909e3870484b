#!/usr/bin/env python3
"""Kestrel installed as a desktop program: `cmake --install` into a prefix of the test's own gives the program, a
valid desktop entry and hicolor icons; with the prefix registered (XDG_DATA_DIRS, update-desktop-database, xdg-mime),
a file opened through gio starts the real program, which plays it, and files, a file named in Latin-1 bytes and a
kestrel:// address opened through gio and xdg-open afterwards are handed to the window that runs.
Screenshots: $KESTREL_BUILD_DIR/screenshots/desktop-*.png."""
import functools
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import BUILD, XServer, wait_for  # noqa: E402

SIZES = (16, 22, 24, 32, 48, 64, 96, 128)
TOOLS = ("gio", "xdg-open", "xdg-mime", "update-desktop-database", "desktop-file-validate", "xdotool", "ffmpeg",
         "cmake")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@unittest.skipUnless(all(shutil.which(t) for t in TOOLS), "needs " + ", ".join(TOOLS))
class DesktopEntry(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-desktop-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.prefix = os.path.join(self.home, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix], check=True,
                       stdout=subprocess.DEVNULL)
        self.program = os.path.realpath(os.path.join(self.prefix, "bin", "kestrel"))
        self.videos = os.path.join(self.home, "Videos")
        os.makedirs(self.videos)
        for name, colour in (("first.mkv", "red"), ("second.mkv", "blue")):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=320x240:rate=25:duration=4", "-vf", "drawbox=c=%s:t=fill:w=80:h=80" % colour,
                            "-c:v", "mpeg4", "-b:v", "800k", os.path.join(self.videos, name)], check=True)
        shutil.copy(os.path.join(self.videos, "second.mkv"), os.path.join(self.videos.encode(), b"caf\xe9.mkv"))
        shutil.copy(os.path.join(self.videos, "first.mkv"), os.path.join(self.videos, "third.mkv"))
        self.x = XServer(1280, 900)
        self.addCleanup(self.x.close)
        self.map = os.path.join(self.home, "widgets.json")
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        for folder in ("config", "data"):
            os.makedirs(os.path.join(self.home, folder))
        env = dict(self.x.env)
        for name in ("KESTREL_DOCUMENTS", "KESTREL_HANDOVER_NAME", "QT_QPA_PLATFORM", "DE", "XDG_CURRENT_DESKTOP"):
            env.pop(name, None)
        # The prefix is found as a desktop's data folders are; nothing else points the program anywhere.
        env.update(HOME=self.home, XDG_DATA_DIRS=os.path.join(self.prefix, "share") + ":/usr/share",
                   XDG_DATA_HOME=os.path.join(self.home, "data"), XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "run"), KESTREL_DEVICE="phone",
                   KESTREL_WIDGET_MAP=self.map, LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy")
        self.env = env
        self.addCleanup(self.stop_programs)

    def run_tool(self, *args):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=60)

    def open_with(self, *args):
        """Runs an opener; what it starts writes to the log (it outlives the opener, and so do its pipes)."""
        with open(os.path.join(self.home, "programs.log"), "ab") as log:
            subprocess.run(args, env=self.env, stdout=log, stderr=log, timeout=60)

    def log(self):
        with open(os.path.join(self.home, "programs.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")[-3000:]

    def programs(self):
        """Pids of the installed program running now (found by the path of their executable)."""
        out = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % pid) == self.program:
                        out.append(int(pid))
                except OSError:
                    pass
        return out

    def stop_programs(self):
        for pid in self.programs():
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        wait_for(lambda: not self.programs(), 10)

    def widgets(self):
        try:
            with open(self.map) as f:
                return json.load(f)
        except (OSError, ValueError):
            return []

    def playing(self, title):
        """The player shows the title and its picture is on screen."""
        for w in self.widgets():
            if w.get("name") == "titleLabel" and w.get("text") == title and w["visible"][2] > 4:
                return True
        return False

    def test_installed_entry_opens_files_and_addresses(self):
        share = os.path.join(self.prefix, "share")
        entry = os.path.join(share, "applications", "kestrel.desktop")
        self.assertEqual(self.run_tool("desktop-file-validate", entry).stdout, "")
        with open(entry) as f:
            text = f.read()
        self.assertIn("Exec=%s %%U\n" % os.path.join(self.prefix, "bin", "kestrel"), text)
        self.assertIn("x-scheme-handler/kestrel;", text)
        for size in SIZES:
            icon = os.path.join(share, "icons", "hicolor", "%dx%d" % (size, size), "apps", "kestrel.png")
            self.assertEqual(png_size(icon), (size, size))

        self.run_tool("update-desktop-database", os.path.join(share, "applications"))
        self.run_tool("xdg-mime", "default", "kestrel.desktop", "video/x-matroska", "x-scheme-handler/kestrel")
        for kind in ("video/x-matroska", "x-scheme-handler/kestrel"):
            self.assertEqual(self.run_tool("xdg-mime", "query", "default", kind).stdout.strip(), "kestrel.desktop")

        # No program runs: the file opens in a new window.
        self.assertEqual(self.programs(), [])
        self.open_with("gio", "open", os.path.join(self.videos, "first.mkv"))
        self.assertTrue(wait_for(lambda: self.playing("first.mkv"), 60), self.log())
        self.x.shot("desktop-first")
        running = self.programs()
        self.assertEqual(len(running), 1)

        # While it runs, each hand-over goes to that window.
        serve = functools.partial(QuietHandler, directory=self.videos)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), serve)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.shutdown)
        address = "kestrel://?url=http://127.0.0.1:%d/third.mkv" % server.server_address[1]
        for opener, target, title in (
                ("xdg-open", os.path.join(self.videos, "second.mkv"), "second.mkv"),
                ("gio", os.path.join(self.videos.encode(), b"caf\xe9.mkv"), "café.mkv"),
                ("xdg-open", address, "third.mkv")):
            with self.subTest(opener=opener, title=title):
                args = ["gio", "open", target] if opener == "gio" else ["xdg-open", target]
                self.open_with(*args)
                self.assertTrue(wait_for(lambda: self.playing(title), 60), self.log())
                self.x.shot("desktop-" + title.split(".")[0])
                self.assertEqual(self.programs(), running)


if __name__ == "__main__":
    unittest.main()
