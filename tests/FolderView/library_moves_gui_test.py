#!/usr/bin/env python3
"""Rename, move and lock in the real kestrel program on folders whose file system has no no-replace rename (a FUSE
passthrough, bindfs, inside the default Documents: NFS, CIFS and most FUSE file systems answer renameat2's
RENAME_NOREPLACE with EINVAL), under openbox with HOME a fresh folder, driven by xdotool:
- in edit mode a rename, a move of a marked file into a folder and a lock of a folder each take effect on disk and on
  the rows;
- a rename or a move onto a name that is taken, and a lock in a read-only share, change nothing (the taken item keeps
  its bytes) and say why in an alert;
- the move picker shows at once, with its busy sign, while a large library is still being read from a slow disk,
  and its "Cancel" and "Move" lie below the status bar on the phone and on the pad.
Screenshots: $KESTREL_BUILD_DIR/screenshots/moves-*.png."""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import BUILD, Kestrel, XServer, wait_for  # noqa: E402

SLOW_STAT = os.path.join(BUILD, "tests", "libkestrel-slow-stat.so")
PICKER_FILES = 2000


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
class LibraryMoves(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-moves-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(self.docs)
        self.x = XServer(1280, 960)
        self.addCleanup(self.x.close)

    def start(self, device="phone", env=None):
        k = Kestrel(self.x, self.home, device, default_documents=True, env=dict({"HOME": self.home}, **(env or {})),
                    unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return k

    def mount(self, source, point, *options):
        """A bindfs mount of `source` at `point`, unmounted after the program has ended."""
        os.makedirs(source, exist_ok=True)
        os.makedirs(point, exist_ok=True)
        subprocess.run(["bindfs", *options, source, point], check=True)
        self.addCleanup(self.unmount, point)
        self.assertTrue(wait_for(lambda: os.stat(point).st_dev != os.stat(source).st_dev), "no mount at " + point)

    def unmount(self, point):
        for _ in range(50):
            if subprocess.run(["fusermount", "-u", point], stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.2)
        subprocess.run(["fusermount", "-u", "-z", point])

    def row_button(self, k, name, row_text):
        """The row's own button `name` (rename, lock) beside the row titled `row_text`, once the row holds still (the
        list is read again after a change, and its rows move up or down when it lands)."""
        row = k.settled("title", row_text)
        found = wait_for(lambda: [w for w in k.find_all(name) if abs(w["visible"][1] - row["visible"][1]) < 40])
        self.assertTrue(found, (name, row_text, k.find_all(name)))
        return found[0]

    def new_code(self, k, code):
        """A new passcode on the pad: the code, then the same again once the pad asks for it."""
        k.enter_code(code)
        self.assertTrue(wait_for(lambda: (k.find("infoLabel") or {}).get("text") == "Enter the passcode again"
                                 and (k.find("number1") or {}).get("text") == "", 60), "the pad never asked again")
        k.enter_code(code)

    def alert_text(self, k):
        w = wait_for(lambda: k.find("message"), 60)
        if not w:
            self.x.shot("moves-no-alert")
        self.assertTrue(w, "no alert on screen: " + k.output()[-2000:])
        return w["text"]

    def dismiss_alert(self, k):
        k.click(text="OK")
        self.assertTrue(wait_for(lambda: k.find("message") is None, 20))

    def pick(self, k, folder, shot=None):
        """Presses Move and chooses `folder` in the picker (a row not among the list's own rows)."""
        before = [w["rect"] for w in k.find_all("title", folder)]

        def rows():
            return [w for w in k.find_all("title", folder) if w["rect"] not in before]

        def still():
            # The picker comes up as a sheet: its row is taken where it stays.
            shown = wait_for(rows, 60)
            k.round_trip()
            return shown if shown and rows() == shown else None

        k.click("btnMove")
        row = wait_for(still, 60, step=0)
        self.assertTrue(row, "the picker shows no " + folder)
        if shot:
            self.x.shot(shot)
        k.click_widget(row[0])
        self.assertTrue(wait_for(lambda: k.find("backButton", "Cancel") is None, 20))

    def locks(self):
        store = os.path.join(self.docs, ".__InternalData__", "password.plist")
        if not os.path.exists(store):
            return []
        with open(store, "rb") as f:
            return [e["path"] for e in plistlib.load(f)]

    def open_share(self):
        """The program in the folder Share of Documents, a bindfs mount (and Archive beside it, a read-only one), in
        edit mode."""
        if not os.path.exists("/dev/fuse"):
            self.skipTest("/dev/fuse is missing: no FUSE file system can be mounted here")
        self.share = os.path.join(self.home, "share")  # what the mount shows at Documents/Share
        self.archive = os.path.join(self.home, "archive")  # a read-only share at Documents/Archive
        write(os.path.join(self.share, "item00001.mkv"), "one")
        write(os.path.join(self.share, "item00002.mkv"), "two")
        write(os.path.join(self.share, "item00003.mkv"), "three")
        write(os.path.join(self.share, "taken.mkv"), "taken")
        write(os.path.join(self.share, "Sub", "item00003.mkv"), "theirs")
        os.makedirs(os.path.join(self.share, "Movies"))
        os.makedirs(os.path.join(self.archive, "Old"))
        self.mount(self.share, os.path.join(self.docs, "Share"))
        self.mount(self.archive, os.path.join(self.docs, "Archive"), "-r")
        k = self.start()
        k.click("btnFolderView")
        k.click_settled("title", "Share")
        k.wait("title", "item00001.mkv")
        k.edit_mode()
        return k

    def test_rename_on_a_file_system_without_no_replace_rename(self):
        k = self.open_share()
        share = self.share
        # The file and its row take the new name.
        k.click_widget(self.row_button(k, "renameButton", "item00001.mkv"))
        k.wait("nameField")
        k.type_into("nameField", "renamed.mkv")
        self.assertTrue(wait_for(lambda: read(os.path.join(share, "renamed.mkv")) == "one"), os.listdir(share))
        self.assertFalse(os.path.exists(os.path.join(share, "item00001.mkv")))
        k.wait("title", "renamed.mkv")

        # Onto a taken name: nothing changes, and the alert says why.
        k.click_widget(self.row_button(k, "renameButton", "item00002.mkv"))
        k.wait("nameField")
        k.type_into("nameField", "taken.mkv")
        self.assertEqual(self.alert_text(k),
                         "“item00002.mkv” to “taken.mkv”: An item with that name already exists.")
        self.x.shot("moves-rename-failed")
        self.assertEqual(read(os.path.join(share, "item00002.mkv")), "two")
        self.assertEqual(read(os.path.join(share, "taken.mkv")), "taken")
        self.dismiss_alert(k)
        k.wait("title", "item00002.mkv")

    def test_move_on_a_file_system_without_no_replace_rename(self):
        k = self.open_share()
        share = self.share
        # A marked file into a folder.
        k.click("title", "item00001.mkv")
        self.pick(k, "Sub", "moves-picker-share")
        self.assertTrue(wait_for(lambda: read(os.path.join(share, "Sub", "item00001.mkv")) == "one"),
                        os.listdir(os.path.join(share, "Sub")))
        self.assertFalse(os.path.exists(os.path.join(share, "item00001.mkv")))
        self.assertTrue(wait_for(lambda: k.find("title", "item00001.mkv") is None))

        # Into a folder that has one of that name: both keep their bytes, and the alert says why.
        k.edit_mode()
        k.click("title", "item00003.mkv")
        self.pick(k, "Sub")
        self.assertEqual(self.alert_text(k), "“item00003.mkv”: An item with that name already exists.")
        self.x.shot("moves-move-failed")
        self.assertEqual(read(os.path.join(share, "item00003.mkv")), "three")
        self.assertEqual(read(os.path.join(share, "Sub", "item00003.mkv")), "theirs")
        self.dismiss_alert(k)

    def test_lock_on_a_file_system_without_no_replace_rename(self):
        k = self.open_share()
        share = self.share
        # The folder is hidden by its rename and its lock kept.
        k.click_widget(self.row_button(k, "lockButton", "Movies"))
        self.new_code(k, "1357")
        self.assertTrue(wait_for(lambda: os.path.isdir(os.path.join(share, ".Movies"))), os.listdir(share))
        self.assertFalse(os.path.exists(os.path.join(share, "Movies")))
        # The lock list is written once the folder is hidden.
        locked = [os.path.join(self.docs, "Share", "Movies")]
        self.assertTrue(wait_for(lambda: self.locks() == locked, 60), self.locks())
        self.assertTrue(wait_for(lambda: k.find("passwordView") is None, 60))
        self.x.shot("moves-locked")

        # In a read-only share: the folder stays as it was, no lock is kept, and the alert says why.
        k.edit_mode(False)
        k.click("btnBottomBack")
        k.click_settled("title", "Archive")
        k.wait("title", "Old")
        k.edit_mode()
        k.click_widget(self.row_button(k, "lockButton", "Old"))
        self.new_code(k, "2468")
        self.assertEqual(self.alert_text(k), "“Old”: Read-only file system.")
        self.assertTrue(wait_for(lambda: k.find("passwordView") is None, 60))
        self.x.shot("moves-lock-failed")
        self.assertTrue(os.path.isdir(os.path.join(self.archive, "Old")))
        self.assertEqual(self.locks(), [os.path.join(self.docs, "Share", "Movies")])
        self.dismiss_alert(k)

    def test_the_move_picker_shows_while_a_slow_library_is_read_and_below_the_status_bar(self):
        write(os.path.join(self.docs, "clip.mkv"), "clip")
        os.makedirs(os.path.join(self.docs, "Sub"))
        many = os.path.join(self.docs, "Deep", "Many")
        os.makedirs(many)
        for i in range(PICKER_FILES):
            open(os.path.join(many, "item%05d.mkv" % i), "w").close()
        for device in ("phone", "pad"):
            with self.subTest(device=device):
                progress = os.path.join(self.home, "slow-%s" % device)
                # Every item the picker looks at takes 3 ms more, as on a slow network drive.
                k = self.start(device, env=dict(LD_PRELOAD=SLOW_STAT, KESTREL_SLOW_LSTAT="1",
                                                KESTREL_SLOW_STAT="item:3000:1000000000",
                                                KESTREL_SLOW_STAT_PROGRESS=progress))
                try:
                    self.check_picker(k, device, progress)
                finally:
                    k.stop()

    def check_picker(self, k, device, progress):
        k.click("btnFolderView")
        k.wait("title", "clip.mkv")
        k.edit_mode()
        k.click_settled("title", "clip.mkv")
        k.click("btnMove")
        with self.subTest("the picker shows at once, with its busy sign", device=device):
            k.wait("pickerActivity", timeout=30)
            k.wait("backButton", "Cancel")
            self.assertLess(int(read(progress) or "0"), PICKER_FILES)  # the items are still being read
            self.x.shot("moves-picker-busy-%s" % device)
        # Then the rows come, and the busy sign goes.
        self.assertTrue(wait_for(lambda: k.find("title", "Many"), 120), k.output()[-2000:])
        self.assertTrue(wait_for(lambda: k.find("pickerActivity") is None, 20))
        self.x.shot("moves-picker-%s" % device)
        with self.subTest("Cancel and the title lie below the status bar", device=device):
            bar = k.find("statusBar")
            self.assertTrue(bar, "no status bar")
            bar_bottom = bar["visible"][1] + bar["visible"][3]
            for w in (k.wait("backButton", "Cancel"), k.wait("titleLabel", "Move")):
                self.assertGreaterEqual(w["visible"][1], bar_bottom, (w, bar))
        k.click("backButton", "Cancel")
        self.assertTrue(wait_for(lambda: k.find("backButton", "Cancel") is None, 20))
        self.assertTrue(os.path.exists(os.path.join(self.docs, "clip.mkv")))

if __name__ == "__main__":
    unittest.main()
