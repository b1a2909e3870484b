#!/usr/bin/env python3
"""A library of 20,000 files in the real kestrel program, under openbox, with HOME a fresh folder and the default
Documents (~/.local/share/kestrel/Documents): the rows appear in order (folders first, then names) in list and grid
mode, a sort by size and back re-orders them, a listing that overtakes another of the same folder leaves one whole
list, and the window answers the window manager's pings all the while. The first listing reads the files from a
slow disk (a preloaded statx that takes longer for these names), so that it takes a while: meanwhile the window
takes input. A tap on a file hands the folder to the player in one short console line.
Screenshots: $KESTREL_BUILD_DIR/screenshots/large-library-*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import BUILD, Kestrel, XServer, wait_for  # noqa: E402

FILES = 20000
WM_PING = os.path.join(BUILD, "tests", "tools", "wm-ping")
SLOW_STAT = os.path.join(BUILD, "tests", "libkestrel-slow-stat.so")


def item(i):
    return "item%05d.mkv" % i


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
class LargeLibrary(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-large-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents")
        for folder in ("Folder A", "Folder B"):
            os.makedirs(os.path.join(self.docs, folder))
        for n in ("inside 1.mkv", "inside 2.mkv"):
            open(os.path.join(self.docs, "Folder A", n), "w").close()
        # Tiny files with a media name (the thumbnailer finds no picture in them). By size the last comes first (it
        # is empty) and the first comes last (it is the largest); the others keep their name order.
        for i in range(FILES):
            with open(os.path.join(self.docs, item(i)), "w") as f:
                f.write("" if i == FILES - 1 else "xxxxx" if i == 0 else "x")
        self.x = XServer(1280, 960)
        self.addCleanup(self.x.close)

    def start(self):
        # The first listing's 20,000 reads take some 8 s more; later ones go at the disk's own speed. The slow disk
        # tells how many of its slow reads have ended.
        self.progress = os.path.join(self.home, "slow-reads")
        k = Kestrel(self.x, self.home, "pad", default_documents=True,
                    env={"HOME": self.home, "LD_PRELOAD": SLOW_STAT, "KESTREL_SLOW_STAT": "item:400:%d" % FILES,
                         "KESTREL_SLOW_STAT_PROGRESS": self.progress},
                    unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return k

    def slow_reads_ended(self):
        try:
            with open(self.progress) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def ping_while_reading(self, k):
        """Pings the window one ping after another (each waits for its answer, a minute at most) until the slow
        reads have all ended; a thread of its own. The number of slow reads ended when each answer came is kept in
        self.pings, None for a ping never answered."""
        self.pings = []

        def run():
            while True:
                r = subprocess.run([WM_PING, str(k.proc.pid), "--once"], env=self.x.env, capture_output=True,
                                   text=True)
                self.pings.append(self.slow_reads_ended() if r.returncode == 0 else None)
                if r.returncode not in (0, 3) or self.pings[-1] is None or self.pings[-1] >= FILES:
                    return
                time.sleep(0.2)  # paces the pings

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        return thread

    def shown(self, k, name):
        """The texts of the named widgets on screen, top to bottom and left to right."""
        found = sorted(k.find_all(name), key=lambda w: (w["visible"][1], w["visible"][0]))
        return [w.get("text", "") for w in found]

    def wait_order(self, k, name, first_files, timeout=120):
        """Waits until the screen shows both folders, then files in name order from the given ones on."""
        def in_order():
            texts = self.shown(k, name)
            if texts[:2] != ["Folder A", "Folder B"] or len(texts) < 2 + len(first_files):
                return None
            return texts if texts[2:2 + len(first_files)] == first_files else None
        texts = wait_for(in_order, timeout)
        if not texts:
            self.x.shot("large-library-missing")
        self.assertTrue(texts, self.shown(k, name))
        # Each row once: no list mixed into another.
        self.assertEqual(len(texts), len(set(texts)), texts)
        return texts

    def test_twenty_thousand_files_list_in_order_and_the_window_keeps_answering(self):
        k = self.start()
        pinger = self.ping_while_reading(k)
        k.click("btnFolderView")
        # While the folder is read, the sort popup opens: no file row is on screen yet when it shows.
        k.click("btnSort")
        k.wait("sortSegment0")
        self.assertEqual([t for t in self.shown(k, "title") if t.startswith("item")], [])
        self.x.shot("large-library-while-listing")
        k.click("btnSort")
        texts = self.wait_order(k, "title", [item(0), item(1), item(2)])
        self.assertEqual(texts[2:], [item(i) for i in range(len(texts) - 2)])
        self.x.shot("large-library-list")

        # The window answered every ping while the folder was read: answers came while slow reads were still to
        # come (a window busy with them would answer only once they had all ended).
        pinger.join(300)
        self.assertFalse(pinger.is_alive(), self.pings)
        self.assertNotIn(None, self.pings)
        self.assertTrue([n for n in self.pings if 0 < n < FILES], self.pings)

        # By size, the empty file first and the largest last; then by name again.
        k.click("btnSort")
        k.click("sortSegment1")
        self.wait_order(k, "title", [item(FILES - 1), item(1), item(2)])
        self.x.shot("large-library-by-size")
        k.click("sortSegment0")
        self.wait_order(k, "title", [item(0), item(1), item(2)])
        k.click("btnSort")

        # Into a folder and back, and the root listed again while that listing is still under way: one whole list.
        k.click("title", "Folder A")
        self.assertTrue(wait_for(lambda: self.shown(k, "title") == ["inside 1.mkv", "inside 2.mkv"], 60),
                        self.shown(k, "title"))
        back = k.wait("backButton")
        refresh = k.wait("btnRefresh")
        k.click_widget(back)
        k.click_widget(refresh)
        self.wait_order(k, "title", [item(0), item(1), item(2)])
        self.assertEqual(k.find("titleLabel")["text"], "Documents")

        # The grid: folders and files in the same order, while the thumbnailer goes over the files.
        k.click("btnToggleDisplayMode")
        texts = self.wait_order(k, "name", [item(0), item(1), item(2)])
        self.assertEqual(texts[2:], [item(i) for i in range(len(texts) - 2)])
        k.click("btnRefresh")
        self.wait_order(k, "name", [item(0), item(1), item(2)])
        self.x.shot("large-library-grid")
        self.assertIsNone(k.proc.poll(), k.output()[-2000:])

        # A tap hands the whole folder to the player; its console line gives the list's size, not its 20,002 names.
        k.click("name", item(0))
        line = "player: local file=%s list=%d entries\n" % (item(0), FILES + 2)
        self.assertTrue(wait_for(lambda: line in k.output(), 60), k.output()[-2000:])


if __name__ == "__main__":
    unittest.main()
