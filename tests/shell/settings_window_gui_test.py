#!/usr/bin/env python3
"""The real kestrel program on its own X server (Xvfb with a window manager), driven by xdotool: the window fits the
screens it starts on in both profiles and lays out without cut-off or overlapping controls when resized; the settings
screen stores its switches and gesture lists to settings.dat when ctrl+q quits; a second `kestrel FILE` raises a
minimised first window; the window's size comes back after a restart; `kestrel --help` needs no display; the help
page shows a local server's page and, with the server gone, the manual that comes with the program.
Screenshots: $KESTREL_BUILD_DIR/screenshots/window-*.png."""
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402


def field(image, offset):
    return struct.unpack_from("<i", image, offset)[0]


def inside(rect, outer):
    x, y, w, h = rect
    ox, oy, ow, oh = outer
    return x >= ox and y >= oy and x + w <= ox + ow and y + h <= oy + oh


def overlap(a, b):
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


class Home:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="kestrel-window-")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def start(self, width, height, device, args=(), home=None):
        x = XServer(width, height)
        self.cleanup.append(x.close)
        if home is None:
            home = Home()
            self.cleanup.append(home.close)
        k = Kestrel(x, home.path, device, args)
        self.cleanup.append(k.stop)
        return x, k, home

    @staticmethod
    def misfits(k):
        """What does not fit: a visible button outside the window, or two rows of one screen over each other."""
        win = k.window()["rect"]
        widgets = k.widgets()
        out = [f"{b['name']} {b.get('text')} cut off: {b['visible']} outside {win}" for b in widgets
               if b["class"] == "QPushButton" and b["visible"][2] > 0 and b["visible"][3] > 0
               and not inside(b["visible"], win)]
        rows = [w for w in widgets if w["class"].endswith("SettingMenuItem") and w["visible"][3] >= 40]
        out += [f"{a['name']} overlaps {b['name']}" for i, a in enumerate(rows) for b in rows[i + 1:]
                if overlap(a["visible"], b["visible"])]
        return out

    def controls_fit(self, k, label):
        """Every visible button lies inside the window, and no two buttons of one screen overlap."""
        self.assertEqual(self.misfits(k), [], label)

    def test_window_fits_the_screen_and_resizes(self):
        for width, height in ((1280, 800), (1366, 768)):
            for device in ("pad", "phone"):
                with self.subTest(screen=f"{width}x{height}", device=device):
                    x, k, _ = self.start(width, height, device)
                    win = k.window()["rect"]
                    self.assertTrue(inside(win, (0, 0, width, height)), f"window {win} not on screen")
                    self.assertIsNotNone(k.find(text="Settings"), "the Settings button is on screen")
                    k.click(text="Settings")
                    k.click_settled(name="PlaybackInfo")
                    k.still()  # the page laid out and in its place
                    self.controls_fit(k, f"{device} {width}x{height}")
                    x.shot(f"window-{device}-{width}x{height}")
                    k.stop()
        # Resized as a user would, in both sides, with the settings open.
        for device in ("pad", "phone"):
            x, k, _ = self.start(1600, 1200, device)
            k.click(text="Settings")
            k.click_settled(name="PlaybackInfo")
            for w, h in ((1000, 700), (700, 1000)):
                x.xdotool("windowsize", k.xid(), str(w), str(h))
                self.assertTrue(wait_for(lambda: k.window() and k.window()["rect"][2:] == [w, h], 60),
                                f"window did not take {w}x{h}: {k.window()}")
                k.still()  # laid out for the new size
                self.controls_fit(k, f"{device} {w}x{h}")
                x.shot(f"window-{device}-resized-{w}x{h}")
            # Maximised from the title bar (a double click there maximises under this window manager).
            wx, wy, ww, wh = k.window()["rect"]
            x.xdotool("mousemove", "--sync", str(wx + ww // 2), str(max(1, wy - 8)))
            x.xdotool("click", "--repeat", "2", "--delay", "80", "1")
            self.assertTrue(wait_for(lambda: k.window()["rect"][2] == 1600, 60), f"not maximised: {k.window()}")
            # A maximised window takes no size from outside, so no round trip tells when the layout is done: it is
            # waited for to fit.
            wait_for(lambda: not self.misfits(k), 60)
            self.controls_fit(k, f"{device} maximised")
            x.shot(f"window-{device}-maximised")
            k.stop()

    def test_settings_saved_by_ctrl_q_and_window_remembered(self):
        x, k, home = self.start(1366, 768, "pad")
        k.click(text="Settings")
        k.click_settled(name="PlaybackInfo")
        k.click_settled(name="UseResume")  # on by default
        k.click(name="Gesture")
        k.click_settled(name="Tap1Finger")
        k.click_settled(name="row3", cls="SettingMenuCheck")
        k.click(name="row2", cls="SettingMenuCheck")
        x.shot("window-pad-gesture-list")
        settings = os.path.join(home.path, "Documents", ".__InternalData__", "settings.dat")
        if os.path.exists(settings):
            self.assertNotEqual(field(k.settings(), 120), 0x30002, "nothing is saved before quitting")
        x.xdotool("windowsize", k.xid(), "900", "650")
        wait_for(lambda: k.window()["rect"][2:] == [900, 650], 10)
        self.assertEqual(k.quit_with_ctrl_q(), 0)
        image = k.settings()
        self.assertEqual(len(image), 2284)
        self.assertEqual(field(image, 24), 0, "useResume")
        self.assertEqual(field(image, 120), 0x30002, "tap1Finger")
        k.stop()
        # The next run opens at the size it was left at.
        k2 = Kestrel(x, home.path, "pad")
        self.cleanup.append(k2.stop)
        self.assertEqual(k2.window()["rect"][2:], [900, 650])
        # Closing the window from its title bar saves the same way.
        k2.click(text="Settings")
        k2.click_settled(name="PlaybackInfo")
        k2.click_settled(name="UseResume")
        wx, wy, ww, wh = k2.window()["rect"]
        x.xdotool("mousemove", "--sync", str(wx + ww - 10), str(wy - 11))
        x.xdotool("click", "1")
        self.assertEqual(k2.proc.wait(20), 0)
        self.assertEqual(field(k2.settings(), 24), 1, "useResume after closing the window")

    def test_second_instance_raises_the_minimised_window(self):
        x, k, home = self.start(1280, 800, "pad")
        xid = k.xid()
        x.xdotool("windowminimize", xid)
        self.assertTrue(wait_for(lambda: k.wm_state() == "Iconic", 10), k.wm_state())
        media = os.path.join(home.path, "clip.mkv")
        open(media, "wb").close()
        second = subprocess.run([KESTREL, media], env=k.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("handed over", second.stderr)
        self.assertTrue(wait_for(lambda: k.wm_state() == "Normal", 10), "the window did not come back")
        self.assertTrue(wait_for(lambda: "clip.mkv" in k.output(), 10), k.output())
        time.sleep(1.5)  # the window manager animates the return
        x.shot("window-pad-raised")
        # Another Documents root is another library: it does not hand over to this one.
        other = dict(k.env, KESTREL_DOCUMENTS=os.path.join(home.path, "Other"))
        third = subprocess.Popen([KESTREL], env=other, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.assertRaises(subprocess.TimeoutExpired, third.wait, 3)
        finally:
            third.terminate()
            third.wait(10)

    def test_help_needs_no_display(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        run = subprocess.run([KESTREL, "--help"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        for word in ("Usage: kestrel", "FILE", "URL", "KESTREL_DOCUMENTS", "KESTREL_DEVICE", "Ctrl+Q",
                     "http, https, rtsp, ftp, ftps, sftp or smb", "?url=", "&subtitle=", "&subtitle_aux="):
            self.assertIn(word, run.stdout)
        self.assertNotIn("subtitle2", run.stdout)  # a key the parser does not take

    def test_help_page_from_a_server_then_the_manual(self):
        site = tempfile.mkdtemp(prefix="kestrel-help-")
        self.cleanup.append(lambda: shutil.rmtree(site, ignore_errors=True))
        with open(os.path.join(site, "help.html"), "w") as f:
            f.write("<html><body style='background:#fff'><h1 id='served'>Help from the local server</h1>"
                    "</body></html>")
        requests = []

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=site, **kw)

            def log_message(self, fmt, *args):
                requests.append(self.path)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        home = Home()
        self.cleanup.append(home.close)
        os.makedirs(os.path.join(home.path, "config", "kestrel"))
        with open(os.path.join(home.path, "config", "kestrel", "defaults.ini"), "w") as f:
            f.write(f"[General]\nHelpAddressiPad=http://127.0.0.1:{server.server_address[1]}/help.html\n")
        x, k, _ = self.start(1280, 800, "pad", home=home)
        k.click(text="Settings")
        k.click_settled(name="HelpButtonTtile")
        self.assertTrue(wait_for(lambda: "/help.html" in requests, 60), requests)
        self.assertTrue(wait_for(lambda: (k.find(name="webViewObject") or {}).get("url", "").endswith("/help.html"),
                                 60))
        # The served page drawn (white), then the manual (dark), each in the web view once it holds still.
        page = k.settled(name="webViewObject")["visible"]
        served = x.shot_until("window-help-served", lambda i: i.mean_luma(page) > 200)
        self.assertGreater(served.mean_luma(page), 200, "the served page is not drawn")
        k.click(name="backButton", text="\u2039 Back")
        # Back on the settings screen (the help page has gone) before its help row is touched again.
        self.assertTrue(wait_for(lambda: k.find(name="webViewObject") is None, 60), "the help page stayed")
        server.shutdown()
        server.server_close()
        k.click_settled(name="HelpButtonTtile")
        self.assertTrue(wait_for(lambda: (k.find(name="webViewObject") or {}).get("url", "").startswith("qrc:"),
                                 60), k.find(name="webViewObject"))
        page = k.settled(name="webViewObject")["visible"]
        manual = x.shot_until("window-help-manual", lambda i: i.mean_luma(page) < 100)
        self.assertLess(manual.mean_luma(page), 100, "the manual is not drawn")


if __name__ == "__main__":
    for tool in ("Xvfb", "openbox", "xdotool", "xprop", "import"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    if not os.path.exists(KESTREL):
        sys.exit(f"no kestrel program at {KESTREL}")
    unittest.main(verbosity=2)
