#!/usr/bin/env python3
"""A huge hostile subtitle never freezes the window. The real kestrel program, in a fresh home with its default
Documents (no KESTREL_DOCUMENTS) under openbox and driven by xdotool, has in its library a video with a sibling
SubRip file and a second SubRip file, both 4 MB of time lines followed by long runs of dots (the input that made a
backtracking time-line matcher take many minutes).

- Tapping the subtitle file opens the encoding picker at once, and its back button is handled: the load of the
  file runs off the main thread.
- Tapping the video starts its open (which loads the subtitle); the close button, pressed right away, is handled
  and the library comes back: closing never waits for the subtitle's load.
Each step waits on what the window shows (the program's widget map, refreshed by its main loop), never on a clock;
the waits are generous hang guards. Screenshots: $KESTREL_BUILD_DIR/screenshots/hostile-subtitle-*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402

HOSTILE = (b"1\n00:00:01,000 -->" + b"." * (800 * 1024) + b"\nhi\n\n") * 5
GUARD = 60  # seconds; the hostile load took many minutes on the main thread


class HostileSubtitle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kestrel-hostile-sub-")
        docs = os.path.join(cls.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=25", "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        os.path.join(docs, "film.mp4")], check=True)
        for name in ("film.srt", "notes.srt"):
            with open(os.path.join(docs, name), "wb") as f:
                f.write(HOSTILE)
        cls.x = XServer(1024, 1100)
        cls.k = Kestrel(cls.x, cls.home, "pad", env={"HOME": cls.home}, unset=("KESTREL_DOCUMENTS", "XDG_DATA_HOME"))
        cls.k.click(text="Library")

    @classmethod
    def tearDownClass(cls):
        cls.k.stop()
        cls.x.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def settled(self, name):
        """The widget once it stands still (a screen slides in when presented): at the same place before and after
        a round trip through the window's main loop, which a window busy with the file would not answer."""
        return self.k.settled(name, timeout=GUARD)

    def library_shown(self):
        return self.k.find("title", text="film.mp4") and not self.k.find("backBtn") and not self.k.find("closeButton")

    def test_1_encoding_picker_answers_while_the_file_loads(self):
        k = self.k
        k.click_settled("title", text="notes.srt")
        back = self.settled("backBtn")
        self.x.shot("hostile-subtitle-picker")
        self.assertTrue(back, "the picker never showed: the window was busy with the file")
        self.assertTrue(k.find("groupColumn"))
        k.click_widget(back)
        self.assertTrue(wait_for(self.library_shown, GUARD), "the back button was not handled")

    def test_2_closing_the_player_during_its_open_returns_at_once(self):
        k = self.k
        k.click_settled("title", text="film.mp4")
        close = self.settled("closeButton")
        self.assertTrue(close, k.output()[-2000:])
        k.click_widget(close)
        self.assertTrue(wait_for(self.library_shown, GUARD), "the close button was not handled")
        self.x.shot("hostile-subtitle-closed")
        # The window still answers: the picker opens and closes again.
        k.click_settled("title", text="notes.srt")
        back = self.settled("backBtn")
        self.assertTrue(back)
        k.click_widget(back)
        shown = wait_for(self.library_shown, GUARD)
        self.x.shot("hostile-subtitle-end")
        self.assertTrue(shown, [(w["name"], w.get("text")) for w in k.find_all()])


if __name__ == "__main__":
    unittest.main()
