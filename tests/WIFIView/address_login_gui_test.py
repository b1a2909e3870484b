#!/usr/bin/env python3
"""A login written into an address ("http://user:password@host/...") reaches the server but is never shown, logged
or stored. The real kestrel program runs in a fresh home with its default Documents (no KESTREL_DOCUMENTS) under
openbox, driven by xdotool; a server of this test on loopback asks for the login.

- A URL handed over on the command line plays; the player's console lines name it without the login, also the
  line that says the server stopped sending mid-file.
- In the web browser an address typed with a login loads the page; the address field, the stored address and a
  bookmark of the page (bookmark.plist) carry the address without it.
- A server saved on the FTP form with the login written into its address, the password holding ":", keeps the user
  name alone in its user field and the password nowhere in the store.
- No file the program wrote under the home holds the password.
Screenshots: $KESTREL_BUILD_DIR/screenshots/address-login-*.png."""
import base64
import http.server
import os
import plistlib
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402

USER, PASSWORD = "alice", "s3cret"
SETTINGS_ADDRESS_OFFSET = 2284 - 2048  # the browser address field of settings.dat


class LoginPages(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    clip = b""
    authorized = []

    def log_message(self, *args):
        pass

    def reply(self, code, body, ctype, headers=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        want = "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        if self.headers.get("Authorization") != want:
            self.reply(401, b"login needed", "text/plain", [("WWW-Authenticate", 'Basic realm="films"')])
            return
        LoginPages.authorized.append(self.path)
        if self.path == "/page.html":
            html = b"<!doctype html><title>Behind a login</title><body style='background:#2050a0'><h1>In</h1>"
            self.reply(200, html, "text/html")
        elif self.path == "/stall.mp4":
            # The first 40% of the clip, then nothing more on a connection left open.
            data = LoginPages.clip
            rng = self.headers.get("Range", "")
            start = int(rng[6:].split("-")[0]) if rng.startswith("bytes=") and rng[6:].split("-")[0].isdigit() else 0
            self.send_response(206 if start else 200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Content-Length", str(len(data) - start))
            self.send_header("Accept-Ranges", "bytes")
            if start:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
            self.end_headers()
            try:
                self.wfile.write(data[start:max(start, len(data) * 4 // 10)])
                self.wfile.flush()
                while True:
                    time.sleep(60)
            except OSError:
                pass
        elif self.path == "/clip.mp4":
            data = LoginPages.clip
            rng = self.headers.get("Range", "")
            if rng.startswith("bytes=") and rng[6:].split("-")[0].isdigit():
                start = int(rng[6:].split("-")[0])
                self.reply(206, data[start:], "video/mp4",
                           [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))])
            else:
                self.reply(200, data, "video/mp4", [("Accept-Ranges", "bytes")])
        else:
            self.reply(404, b"missing", "text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def files_holding(root, secret):
    """Every file under root whose bytes hold `secret`."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if secret in f.read():
                        found.append(path)
            except OSError:
                pass
    return found


class AddressLogin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestrel-login-")
        clip = os.path.join(cls.home, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4",
                        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", clip], check=True)
        with open(clip, "rb") as f:
            LoginPages.clip = f.read()
        os.remove(clip)
        cls.server = Server(("127.0.0.1", 0), LoginPages)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]
        cls.login_base = "http://%s:%s@127.0.0.1:%d" % (USER, PASSWORD, cls.server.server_address[1])
        cls.x = XServer(1024, 1100)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.server.shutdown()
        shutil.rmtree(cls.home, ignore_errors=True)

    def start(self, *args):
        # The default locations: Documents under ~/.local/share/kestrel.
        k = Kestrel(self.x, self.home, "pad", args=args, env={"HOME": self.home},
                    unset=("KESTREL_DOCUMENTS", "XDG_DATA_HOME"))
        self.addCleanup(k.stop)
        return k

    def internal(self, name):
        return os.path.join(self.home, ".local", "share", "kestrel", "Documents", ".__InternalData__", name)

    def stored_address(self):
        try:
            with open(self.internal("settings.dat"), "rb") as f:
                return f.read()[SETTINGS_ADDRESS_OFFSET:].split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            return ""

    def bookmarks(self):
        with open(self.internal("bookmark.plist"), "rb") as f:
            archive = plistlib.load(f)
        objects = archive["$objects"]
        top = objects[archive["$top"]["Bookmark"].data]
        return [(objects[objects[r.data]["Name"].data], objects[objects[r.data]["URL"].data]) for r in top["NS.objects"]]

    def test_1_handed_over_url_plays_without_its_login_in_the_console(self):
        k = self.start("kestrel://play?url=%s/clip.mp4" % self.login_base)
        opened = "player: opened %s/clip.mp4" % self.base
        self.assertTrue(wait_for(lambda: opened in k.output(), 40), k.output()[-3000:])
        self.x.shot("address-login-played")
        self.assertIn("/clip.mp4", LoginPages.authorized, "the login reached the server")
        out = k.output()
        self.assertIn("player: network file=%s/clip.mp4 list=1 entries " % self.base, out)
        self.assertNotIn(PASSWORD, out)
        self.assertNotIn(USER + "@", out)
        self.assertNotIn(USER + ":", out)

    def test_3_a_stalled_server_is_named_without_the_login(self):
        k = self.start("kestrel://play?url=%s/stall.mp4" % self.login_base)
        said = "player: network read error on %s/stall.mp4" % self.base
        self.assertTrue(wait_for(lambda: said in k.output(), 120), k.output()[-3000:])
        self.x.shot("address-login-stalled")
        self.assertIn("/stall.mp4", LoginPages.authorized, "the login reached the server")
        out = k.output()
        self.assertNotIn(PASSWORD, out)
        self.assertNotIn(USER + "@", out)
        self.assertNotIn(USER + ":", out)
        k.stop()
        self.assertEqual(files_holding(self.home, PASSWORD.encode()), [])

    def test_2_browser_address_and_bookmark_without_the_login(self):
        k = self.start()
        k.click(name="btnBrowserView")
        typed = "%s/page.html" % self.login_base
        k.type_into("adressField", typed)
        wait_for(lambda: self.stored_address() == self.base + "/page.html", 120)
        self.assertEqual(self.stored_address(), self.base + "/page.html", k.output()[-3000:])
        self.assertIn("/page.html", LoginPages.authorized, "the login reached the server")
        wait_for(lambda: (k.find("adressField") or {}).get("text") == self.base + "/page.html", 60)
        self.assertEqual((k.find("adressField") or {}).get("text"), self.base + "/page.html")
        self.x.shot("address-login-browser")

        k.click(name="addButton")
        url_field = k.wait("URLField")
        self.assertNotIn(PASSWORD, url_field.get("text", ""))
        self.x.shot("address-login-add-bookmark")
        k.click(name="saveButton")
        self.assertTrue(wait_for(lambda: os.path.exists(self.internal("bookmark.plist")), 60))
        self.assertEqual([("Behind a login", self.base + "/page.html")], self.bookmarks())
        out = k.output()
        self.assertNotIn(PASSWORD, out)
        k.stop()
        self.assertEqual(files_holding(self.home, PASSWORD.encode()), [])


    def test_4_a_saved_servers_login_with_colons(self):
        secret = "pa:ss:w0rd"
        k = self.start()
        k.click("btnWifiView")
        k.click_settled("btnFTP")
        k.wait("btnAddConnect")
        k.fill("tfAddress", "ftp://alice:%s@127.0.0.1:2/films" % secret)
        k.click_settled("btnAddConnect")
        ini = os.path.join(self.home, "config", "kestrel", "defaults.ini")

        def stored():
            try:
                with open(ini) as f:
                    return f.read()
            except OSError:
                return ""

        self.assertTrue(wait_for(lambda: "127.0.0.1" in stored(), 60))
        self.x.shot("address-login-saved-server")
        stored = stored()
        self.assertIn("127.0.0.1:2/films|21|alice|0||2|", stored)
        self.assertNotIn("ss:w0rd", stored)
        self.assertNotIn("w0rd", k.output())
        k.stop()
        self.assertEqual(files_holding(self.home, b"w0rd"), [])


if __name__ == "__main__":
    unittest.main()
