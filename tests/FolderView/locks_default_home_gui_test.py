#!/usr/bin/env python3
"""Folder locks in the default library (~/.local/share/kestrel/Documents, a path with dotted folders), in the real
kestrel program under openbox, with HOME a fresh folder and nothing naming the library: a folder locked on the pad
asks for the code when it is opened, also after the lock list has been read again; a file in it handed over on the
command line opens paused behind the pad and plays only after the code; the sharing servers neither list nor serve
it. Screenshots: $KESTREL_BUILD_DIR/screenshots/locks-default-*.png."""
import ftplib
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402
from ports import free_port  # noqa: E402


def http_status(port, path):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is", "--max-time", "10",
                        "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True)
    return r.stdout


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("ffmpeg") and shutil.which("curl"),
                     "needs xdotool, ffmpeg and curl")
class DefaultLibraryLocks(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-locks-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(os.path.join(self.docs, "Movies"))
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=8",
                        "-f", "lavfi", "-i", "sine=duration=8", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                        "aac", "-shortest", os.path.join(self.docs, "Movies", "clip.mkv")], check=True)
        self.x = XServer(1280, 900)
        self.addCleanup(self.x.close)

    def start(self, *args):
        # Nothing names the program's folders: it takes the default ones under HOME.
        k = Kestrel(self.x, self.home, "phone", args=args, env={"HOME": self.home, "KESTREL_WIFI_IF": "lo"},
                    unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return k

    def enter(self, k, code, then):
        """The code on the pad; done once the pad says `then` with its boxes empty again, or (for None) has gone."""
        k.enter_code(code)
        if then is None:
            done = wait_for(lambda: k.find("passwordView") is None, 60)
        else:
            done = wait_for(lambda: (k.find("infoLabel") or {}).get("text", "").startswith(then)
                            and (k.find("number1") or {}).get("text") == "", 60)
        if not done:
            self.x.shot("locks-default-pad-stuck")
        self.assertTrue(done, "after %s the pad shows %r" % (code, (k.find("infoLabel") or {}).get("text")))

    def locks(self):
        """The lock list, each code checked for its kept form (a salted hash, never the digits) and the file for its
        mode (its owner's alone); the codes read as "hashed"."""
        store = os.path.join(self.docs, ".__InternalData__", "password.plist")
        # The list is written once the folder is hidden: wait for it.
        self.assertTrue(wait_for(lambda: os.path.exists(store)), store)
        self.assertEqual(os.stat(store).st_mode & 0o777, 0o600)
        with open(store, "rb") as f:
            entries = plistlib.load(f)
        for e in entries:
            self.assertTrue(e["password"].startswith("pbkdf2-sha256$"), e)
            e["password"] = "hashed"
        return entries

    def test_a_locked_folder_stays_locked_in_the_default_library(self):
        # Lock Movies on the pad: edit mode, its lock button, a new code twice.
        k = self.start()
        k.click("btnFolderView")
        k.wait(text="Movies")
        k.edit_mode()
        k.click_settled("lockButton")
        self.enter(k, "1357", "Enter the passcode again")
        self.enter(k, "1357", None)
        self.assertTrue(wait_for(lambda: os.path.isdir(os.path.join(self.docs, ".Movies"))), k.output()[-2000:])
        want = [{"path": os.path.join(self.docs, "Movies"), "password": "hashed"}]
        self.assertEqual(self.locks(), want)
        # Out of edit mode (the pad has gone).
        k.edit_mode(False)
        self.x.shot("locks-default-locked")
        # Reading the list again (a refresh, then opening the folder) leaves the lock as it is, and it holds.
        k.click("btnRefresh")
        k.click_settled(text="Movies")
        k.wait("passwordView")
        self.enter(k, "0000", "The passcodes did not match.")
        self.assertTrue(k.find("passwordView"))
        self.assertIsNone(k.find(text="clip.mkv"))
        self.x.shot("locks-default-pad")
        self.assertEqual(self.locks(), want)
        k.stop()

        # A file in it handed over on the command line opens paused behind the pad; it plays once the code is in.
        clip = os.path.join(self.docs, ".Movies", "clip.mkv")
        k = self.start("file://" + clip)
        self.assertTrue(wait_for(lambda: "player: opened " + clip in k.output(), 30), k.output()[-2000:])
        k.wait("passwordView")
        self.enter(k, "0000", "The passcodes did not match.")  # a wrong code keeps the pad; the clip waits at 0
        self.assertTrue(k.find("passwordView"))
        self.assertEqual(k.find("currentTimeLabel")["text"], "00:00")
        self.x.shot("locks-default-handover-pad")
        self.enter(k, "1357", None)
        self.assertEqual(k.find("currentTimeLabel")["text"], "00:00")
        k.click("playButton")
        self.assertTrue(wait_for(lambda: (k.find("currentTimeLabel") or {}).get("text", "00:00") != "00:00", 20))
        self.x.shot("locks-default-handover-playing")
        self.assertEqual(self.locks(), want)

        k.stop()

        # The sharing servers, started on their screen: the locked folder is neither listed nor served.
        k = self.start()
        k.click(text="Network")
        k.click_settled("btnServer")
        ftp_port, http_port = free_port(), free_port()
        k.type_into("tfFTPPort", str(ftp_port))
        k.type_into("tfHTTPPort", str(http_port))
        k.click("btnStart")
        self.assertTrue(wait_for(lambda: "127.0.0.1:%d" % http_port in (k.find("ipAddressLabel") or {}).get("text",
                                                                                                       ""), 15))
        self.x.shot("locks-default-sharing")
        page = subprocess.run(["curl", "-s", "http://127.0.0.1:%d/" % http_port], capture_output=True,
                              text=True).stdout
        self.assertIn("Kestrel's Folder", page)
        self.assertNotIn("Movies", page)
        for path in ("/.Movies/clip.mkv", "/Movies/clip.mkv", "/.Movies/", "/%2eMovies/clip.mkv"):
            with self.subTest(path=path):
                self.assertEqual(http_status(http_port, path), "404")
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ftp_port, timeout=10)
        ftp.login("guest", "x")
        self.assertFalse([line for line in ftp.nlst() if "Movies" in line])
        for command in ("RETR .Movies/clip.mkv", "CWD .Movies", "RNFR .Movies", "DELE .Movies", "SIZE .Movies/clip.mkv"):
            with self.subTest(command=command):
                self.assertRaises(ftplib.error_perm, ftp.sendcmd, command)
        ftp.quit()
        self.assertTrue(os.path.exists(clip))
        self.assertEqual(self.locks(), want)


if __name__ == "__main__":
    unittest.main()
