"""Dropbox and Google Drive through the network hub of the real `kestrel` program, on an X server of the test's own,
driven by real pointer events (xdotool) in the phone and tablet profiles. The two services are the fake HTTPS cloud of
tests/peers/cloud_server.py on 127.0.0.1 (a test CA), reached through the address settings, with a real clip and a
subtitle file added to its "Movies" folder; sign-in runs through a scripted browser (curl following the authorise
redirect to the program's loopback listener); tokens go to a Secret Service of the test's own.

Per profile: without the cloud settings each sign-in button says which settings are missing. With them, the account
screen shows both services signed out; the Dropbox button signs in and, pressed again, browses the drive: the
subtitle file opens in the encoding picker (read from a temporary link), a clip is downloaded into Documents with the
server's content, and the clip plays from its temporary link; a folder whose listing fails stays off the path, so
going up later lists the root; while a folder's listing gets no answer the rows take no touches, until it fails with
the usual message. After a restart the same runs for Google Drive (its
download URL, alt=media reads), and the account screen shows both signed in, signs Dropbox out and keeps Google.
Screenshots: <build>/screenshots/cloud/."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import KESTREL, Kestrel, Keyring, XServer, wait_for  # noqa: E402

SUBTITLE = "1\n00:00:00,000 --> 00:00:02,000\nHello from the cloud\n\n"


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def shot(app, name):
    return app.x.shot("cloud/%s-%s" % (name, app.device))


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("ffmpeg") and shutil.which("gnome-keyring-daemon")
                     and os.path.exists(KESTREL), "needs xdotool, ffmpeg, gnome-keyring and the kestrel program")
class CloudHub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestrel-cloud-hub-")
        clip = os.path.join(cls.tmp, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25:duration=2",
                        "-c:v", "mpeg4", "-q:v", "1", clip], check=True)  # play lists skip files below 100 KiB
        srt = os.path.join(cls.tmp, "clip.srt")
        with open(srt, "w") as f:
            f.write(SUBTITLE)
        cls.server = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "peers", "cloud_server.py"),
                                       "--file", "/Movies/clip.mp4=" + clip, "--file", "/Movies/clip.srt=" + srt],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        cls.cloud = json.loads(cls.server.stdout.readline())
        cls.browser = os.path.join(cls.tmp, "browser.sh")
        with open(cls.browser, "w") as f:
            f.write("#!/bin/sh\nexec curl -s -L --cacert '%s' -o /dev/null \"$1\"\n" % cls.cloud["ca"])
        os.chmod(cls.browser, 0o755)
        cls.keyring = Keyring(os.path.join(cls.tmp, "keyring"))
        cls.x = XServer(1600, 1200)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.keyring.close()
        cls.server.stdin.close()
        cls.server.wait(20)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # ---- helpers ----
    def start(self, home, device):
        env = dict(self.keyring.env, KESTREL_CA_FILE=self.cloud["ca"], KESTREL_BROWSER=self.browser)
        app = Kestrel(self.x, home, device, env=env)
        self.addCleanup(app.stop)
        app.click("btnWifiView")
        app.settled("btnDropbox")
        return app

    def requests(self, path_prefix):
        with open(self.cloud["log"]) as f:
            return [r for r in map(json.loads, f) if r["path"].startswith(path_prefix)]

    def hub_button(self, app, name):
        """The hub's own source button (the account screen's logout buttons share the names)."""
        return next((w for w in app.find_all(name) if "image" in w), None)

    def account_button(self, app, name):
        return next((w for w in app.find_all(name) if "image" not in w), None)

    def signed_in(self, app, name, image):
        return wait_for(lambda: (self.hub_button(app, name) or {}).get("image") == image, 60)

    def control(self, path):
        subprocess.run(["curl", "-sf", "-X", "POST", "--cacert", self.cloud["ca"], self.cloud["base"] + path],
                       check=True, capture_output=True)

    def failed_folder(self, app, service):
        """A folder whose listing fails leaves the shown folder as it was; going up from the next folder opened
        lists the root, not the folder that failed."""
        app.wait("title", "big.bin", timeout=30)
        self.control("/_control/fail?path=/Movies")
        try:
            app.click_settled("title", "Movies")
            app.wait("statusLine", "Reading from the network failed.", timeout=60)
            shot(app, "%s-failed-folder" % service)
        finally:
            self.control("/_control/fail")
        app.click_settled("title", "Many")
        app.wait("title", "f0000.bin", timeout=60)
        app.click_settled("btnBackbottom" if app.device == "phone" else "backButton")
        app.wait("title", "big.bin", timeout=60)
        self.assertFalse(app.find("title", "clip.mp4"))
        shot(app, "%s-up-after-failure" % service)

    def stalled_folder(self, app, service):
        """A folder whose listing gets no answer: meanwhile the rows on screen take no touches, then the listing
        fails with the usual message and the rows take touches again."""
        app.wait("title", "big.bin", timeout=60)
        self.control("/_control/stall?path=/Movies")
        try:
            app.click_settled("title", "Movies")
            app.click("topButton", wait=0.4)
            app.click("title", "big.bin", wait=0.4)
            shot(app, "%s-stalled-folder" % service)
            app.wait("statusLine", "Reading from the network failed.", timeout=90)
            self.assertIsNone(app.find("btnDownload", "1 Files"), "a row took a touch while the list was pending")
        finally:
            self.control("/_control/stall")
        app.click("title", "big.bin", wait=0.4)
        app.wait("btnDownload", "1 Files")
        app.edit_mode(False)
        shot(app, "%s-after-stall" % service)

    def browse_movies(self, app, service, root_entry):
        app.wait("title", root_entry, timeout=60)
        shot(app, "%s-root" % service)
        app.click_settled("title", "Movies")
        app.wait("title", "clip.mp4", timeout=60)
        shot(app, "%s-movies" % service)

    def preview_subtitle(self, app, service):
        app.click_settled("title", "clip.srt")
        app.wait("SubtitleEncodingView", timeout=60)
        app.wait("textView", contains="Hello from the cloud", timeout=60)  # the file's text, fetched and parsed
        shot(app, "%s-subtitle" % service)
        app.click_settled("backBtn")
        self.assertTrue(wait_for(lambda: not app.find("SubtitleEncodingView"), 60), "the subtitle preview stayed")

    def download_clip(self, app, docs, service):
        app.edit_mode()
        app.click("title", "clip.mp4")
        app.click("btnDownload", "1 Files")
        app.click_settled("title", "Documents")
        target = os.path.join(docs, "clip.mp4")
        want = self.cloud["files"]["/Movies/clip.mp4"]["sha256"]
        self.assertTrue(wait_for(lambda: os.path.exists(target) and sha(target) == want, 60), app.output()[-3000:])
        shot(app, "%s-downloaded" % service)
        os.remove(target)

    def play_clip(self, app):
        app.click("exitButton")  # the Download Center goes back to the explorer
        self.assertTrue(wait_for(lambda: not app.find("exitButton"), 60), "the Download Center stayed")
        with open(self.cloud["log"]) as f:
            seen = len(f.readlines())
        app.click_settled("title", "clip.mp4")
        opened = wait_for(lambda: "player: opened clip.mp4" in app.output(), 60)
        with open(self.cloud["log"]) as f:
            asked = [(r["method"], r["path"], r["body"][:80]) for r in map(json.loads, f.readlines()[seen:])]
        self.assertTrue(opened, "%s\nthe cloud was asked: %s" % (app.output()[-3000:], asked))

    # ---- the flow ----
    def test_cloud_drives_through_the_hub(self):
        for device in ("phone", "pad"):
            with self.subTest(device=device):
                self.run_profile(device)

    def run_profile(self, device):
        home = tempfile.mkdtemp(prefix="kestrel-cloud-home-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, "Documents")
        os.makedirs(docs)
        auth = os.path.join(docs, ".__InternalData__", "auth.plist")

        # Without the application's keys, each sign-in button says what is missing and starts nothing.
        authorizations = len(self.requests("/oauth2/authorize") + self.requests("/o/oauth2/auth"))
        app = self.start(home, device)
        shot(app, "hub-signed-out")
        for button, setting in (("btnDropbox", "CloudDropboxAppKey"), ("btnGoogleDrive", "CloudGoogleClientID")):
            app.click_widget(self.hub_button(app, button))
            app.wait("message", contains=setting, timeout=60)
            shot(app, "missing-%s" % setting)
            app.click("alertButton0")
            self.assertTrue(wait_for(lambda: not app.find("message"), 60), "the alert stayed")
        self.assertEqual(len(self.requests("/oauth2/authorize") + self.requests("/o/oauth2/auth")), authorizations)
        app.stop()

        base = self.cloud["base"]
        os.makedirs(os.path.join(home, "config", "kestrel"), exist_ok=True)
        with open(os.path.join(home, "config", "kestrel", "defaults.ini"), "w") as f:
            f.write("[General]\nCloudGoogleClientID=kestrel-test-client\nCloudGoogleAuthorizeURL=%s/o/oauth2/auth\n"
                    "CloudGoogleAPIBase=%s\nCloudDropboxAppKey=kestreltestkey1\n"
                    "CloudDropboxAuthorizeURL=%s/oauth2/authorize\nCloudDropboxAPIBase=%s\n"
                    "CloudDropboxContentBase=%s\n" % (base, base, base, base, base))

        # The account screen: both services signed out. Dropbox signs in through the browser, then browses.
        app = self.start(home, device)
        app.click_settled("btnSetting")
        self.assertTrue(wait_for(lambda: self.account_button(app, "btnDropbox"), 60))
        self.assertTrue(wait_for(lambda: not self.account_button(app, "btnDropbox").get("enabled", True) and
                                 not self.account_button(app, "btnGoogleDrive").get("enabled", True), 60),
                        "a logout button is enabled with nobody signed in")
        shot(app, "accounts-none")
        self.close_accounts(app)
        app.click_widget(self.hub_button(app, "btnDropbox"))
        self.assertTrue(self.signed_in(app, "btnDropbox", "003_network_icon_6_drop01.png"), app.output()[-2000:])
        with open(auth, "rb") as f:
            stored = f.read()
        self.assertIn(self.cloud["dropbox_email"].encode(), stored)
        self.assertNotIn(b"access-", stored)  # the token went to the keyring
        app.click_widget(self.hub_button(app, "btnDropbox"))
        self.failed_folder(app, "dropbox")
        self.stalled_folder(app, "dropbox")
        self.browse_movies(app, "dropbox", "big.bin")
        links = len(self.requests("/2/files/get_temporary_link"))
        self.preview_subtitle(app, "dropbox")
        self.assertGreater(len(self.requests("/2/files/get_temporary_link")), links)
        self.download_clip(app, docs, "dropbox")
        links = len(self.requests("/2/files/get_temporary_link"))
        self.play_clip(app)
        linked = self.requests("/2/files/get_temporary_link")[links:]
        self.assertIn('"/movies/clip.mp4"', " ".join(r["body"] for r in linked).lower())
        self.assertTrue(self.requests("/dl/"))
        shot(app, "dropbox-playing")
        app.stop()

        # After a restart Dropbox is still signed in; Google Drive signs in and browses the same way.
        app = self.start(home, device)
        self.assertTrue(self.signed_in(app, "btnDropbox", "003_network_icon_6_drop01.png"),
                        (self.hub_button(app, "btnDropbox") or {}).get("image"))
        app.click_widget(self.hub_button(app, "btnGoogleDrive"))
        self.assertTrue(self.signed_in(app, "btnGoogleDrive", "003_network_icon_7_google01.png"),
                        app.output()[-2000:])
        app.click_widget(self.hub_button(app, "btnGoogleDrive"))
        self.stalled_folder(app, "drive")
        self.browse_movies(app, "drive", "big.bin")
        clip_id = self.cloud["files"]["/Movies/clip.mp4"]["id"]
        srt_id = self.cloud["files"]["/Movies/clip.srt"]["id"]
        self.preview_subtitle(app, "drive")
        self.assertTrue(self.requests("/drive/v3/files/%s" % srt_id))
        self.download_clip(app, docs, "drive")
        reads = len(self.requests("/drive/v3/files/%s" % clip_id))
        self.play_clip(app)
        self.assertGreater(len(self.requests("/drive/v3/files/%s" % clip_id)), reads)
        shot(app, "drive-playing")
        app.stop()

        # The account screen: both signed in; signing Dropbox out keeps Google.
        app = self.start(home, device)
        app.click_settled("btnSetting")
        self.assertTrue(wait_for(lambda: self.account_button(app, "btnDropbox"), 60))
        self.assertTrue(wait_for(lambda: self.account_button(app, "btnDropbox").get("enabled", True) and
                                 self.account_button(app, "btnGoogleDrive").get("enabled", True), 60),
                        "a logout button is disabled with both signed in")
        shot(app, "accounts-both")
        app.click_widget(self.account_button(app, "btnDropbox"))
        self.assertTrue(wait_for(lambda: not self.account_button(app, "btnDropbox").get("enabled", True), 60))
        self.assertTrue(self.account_button(app, "btnGoogleDrive").get("enabled", True))
        shot(app, "accounts-dropbox-out")
        self.close_accounts(app)
        self.assertTrue(self.signed_in(app, "btnDropbox", "003_network_icon_6_drop_logout01.png"))
        self.assertEqual(self.hub_button(app, "btnGoogleDrive")["image"], "003_network_icon_7_google01.png")
        with open(auth, "rb") as f:
            stored = f.read()
        self.assertNotIn(self.cloud["dropbox_email"].encode(), stored)
        self.assertIn(self.cloud["google_email"].encode(), stored)
        shot(app, "hub-after-sign-out")
        app.stop()

    def close_accounts(self, app):
        """The account screen's Back (phone), or a tap outside the popover (tablet)."""
        if app.find("popover"):
            wx, wy, ww, wh = app.window()["rect"]
            app.x.xdotool("mousemove", "--sync", str(wx + 10), str(wy + wh // 2), "click", "1")
        else:
            app.click("btnBack", wait=0.5)
        self.assertTrue(wait_for(lambda: not self.account_button(app, "btnDropbox"), 60), "the accounts stay open")


if __name__ == "__main__":
    unittest.main()
