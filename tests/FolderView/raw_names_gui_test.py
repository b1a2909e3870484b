#!/usr/bin/env python3
"""Files whose names are not UTF-8 (Latin-1 bytes, as older systems and archives leave them) in the default library
of the real kestrel program, under openbox with HOME a fresh folder: each is listed under a readable form of its
name, plays, renames and deletes, and the operations reach the file by its own bytes.
Screenshots: $KESTREL_BUILD_DIR/screenshots/raw-names-*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402

CAFE = b"caf\xe9.mkv"    # shown as "café.mkv"
SUMMER = b"\xe9t\xe9.mkv"  # shown as "été.mkv"


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("ffmpeg"), "needs xdotool and ffmpeg")
class RawNames(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-rawnames-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents").encode()
        os.makedirs(self.docs)
        # Over 100 KiB, so that the player takes it into its play list.
        clip = os.path.join(self.home, "clip.mkv")
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
                        "-c:v", "mpeg4", "-b:v", "800k", clip], check=True)
        for name in (CAFE, SUMMER):
            shutil.copy(clip, os.path.join(self.docs, name))
        os.makedirs(os.path.join(self.docs, b"Folder"))
        self.x = XServer(1280, 900)
        self.addCleanup(self.x.close)

    def start(self):
        k = Kestrel(self.x, self.home, "phone", env={"HOME": self.home}, default_documents=True,
                    unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return k

    def raw_output(self, k):
        k.out.flush()
        with open(k.out.name, "rb") as f:
            return f.read()

    def names(self):
        return sorted(os.listdir(self.docs))

    def test_names_that_are_not_utf8_are_listed_played_renamed_and_deleted(self):
        k = self.start()
        k.click("btnFolderView")
        k.wait("title", "été.mkv")
        # Tapped once the library has slid in and the row holds still.
        row = k.settled("title", "café.mkv")
        self.x.shot("raw-names-listed")

        # A tap plays the file: the player opens it by its own bytes.
        k.click_widget(row)
        opened = b"player: opened " + os.path.join(self.docs, CAFE) + b"\n"
        self.assertTrue(wait_for(lambda: opened in self.raw_output(k), 60), self.raw_output(k)[-2000:])
        self.x.shot("raw-names-playing")
        k.stop()

        # Rename in edit mode: the field offers the readable name; the new name replaces the old bytes.
        k = self.start()
        k.click("btnFolderView")
        row = k.settled("title", "café.mkv")
        k.click("topButton")
        # Edit mode makes the rows' rename buttons when it first shows them.
        rename = wait_for(lambda: [w for w in k.find_all("renameButton")
                                   if abs(w["visible"][1] - row["visible"][1]) < 40], 60)
        self.assertTrue(rename, k.find_all("renameButton"))
        k.click_widget(rename[0])
        field = k.wait("nameField")
        self.assertEqual(field.get("text"), "café.mkv")
        self.x.shot("raw-names-rename")
        k.type_into("nameField", "renamed.mkv")
        self.assertTrue(wait_for(lambda: b"renamed.mkv" in self.names()), self.names())
        self.assertNotIn(CAFE, self.names())
        k.click("topButton")
        # Out of edit mode once the rename buttons are gone.
        self.assertTrue(wait_for(lambda: not k.find_all("renameButton"), 60), k.find_all("renameButton"))
        k.wait("title", "renamed.mkv")

        # A swipe deletes the other one, and only it.
        k.swipe_left("title", "été.mkv")
        k.click("swipeDeleteButton")
        self.assertTrue(wait_for(lambda: SUMMER not in self.names()), self.names())
        self.assertTrue(wait_for(lambda: not k.find("title", "été.mkv"), 10))
        self.x.shot("raw-names-deleted")
        self.assertEqual(self.names(), [b".__InternalData__", b"Folder", b"renamed.mkv"])


if __name__ == "__main__":
    unittest.main()
