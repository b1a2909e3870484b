#!/usr/bin/env python3
"""The library of the real kestrel program while folders are being read, under openbox with HOME a fresh folder and
the default Documents (~/.local/share/kestrel/Documents), driven by xdotool:
- a rename or a swipe delete shows on the rows at once, while the folder is listed again, and stays so once the
  listing lands; a tap while another folder is read meets the activity indicator and opens nothing;
- the grid follows a new sort order as the list does;
- a refresh of the grid shows the new picture of a file rewritten or renamed under a shown name, and keeps the
  pictures of the files that did not change;
- the library's listing and thumbnail threads run below the window's main thread (their nice values, read from
  /proc/PID/task/*/stat), while the player's decoding threads keep the main thread's level.
Folders read slowly: a preloaded statx that takes longer for the names beginning with "item", as a slow network drive
would. Screenshots: $KESTREL_BUILD_DIR/screenshots/busy-folder-*.png."""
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
from kestrel_gui import BUILD, Image, Kestrel, XServer, wait_for  # noqa: E402

SLOW_STAT = os.path.join(BUILD, "tests", "libkestrel-slow-stat.so")
ROOT_FILES = 1500
FOLDER_FILES = 1500


def item(i):
    return "item%05d.mkv" % i


def thread_table(pid):
    """{thread id: (name, nice value, scheduling policy)} of a process, from /proc."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        # Fields from the third on: nice is field 19, the policy field 41.
        out[int(tid)] = (name, int(fields[16]), int(fields[38]))
    return out


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("ffmpeg"), "needs xdotool and ffmpeg")
class BusyFolder(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-busy-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(self.docs)
        self.x = XServer(1280, 960)
        self.addCleanup(self.x.close)

    def start(self, slow_us=0):
        env = {"HOME": self.home}
        if slow_us:
            env.update(LD_PRELOAD=SLOW_STAT, KESTREL_SLOW_STAT="item:%d:1000000000" % slow_us)
        k = Kestrel(self.x, self.home, "pad", default_documents=True, env=env,
                    unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return k

    def clip(self, name, seconds=2):
        path = os.path.join(self.home, name)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240:rate=25:duration=%d" % seconds, "-c:v", "mpeg4", "-b:v", "800k", path],
                       check=True)
        return path

    @staticmethod
    def screen(k):
        """One reading of the widget map: the texts of the rows (top to bottom), of the grid items (by row, then
        column), and whether the activity indicator shows."""
        widgets = [w for w in k.widgets() if not w.get("window")]

        def texts(name):
            on = [w for w in widgets if w["name"] == name and w["visible"][2] > 4 and w["visible"][3] > 4]
            return [w.get("text", "") for w in sorted(on, key=lambda w: (w["visible"][1], w["visible"][0]))]
        busy = any(w["name"] == "activityIndicator" and w["visible"][2] > 4 for w in widgets)
        return {"rows": texts("title"), "grid": texts("name"), "busy": busy}

    def wait_screen(self, k, pred, what, timeout=120):
        seen = wait_for(lambda: (lambda s: s if pred(s) else None)(self.screen(k)), timeout, 0.05)
        if not seen:
            self.x.shot("busy-folder-missing")
        self.assertTrue(seen, "%s; the screen: %s" % (what, self.screen(k)))
        return seen

    def wait_landed(self, k, pred, what, timeout=120):
        """The screen once a listing has landed (no busy sign) with all its rows placed: the list places its rows a
        few at a time, a turn of the loop after another, so it is read again after a round trip through the loop
        until it holds still."""
        def still():
            first = self.wait_screen(k, lambda s: not s["busy"] and pred(s), what, timeout)
            k.round_trip()
            return first if self.screen(k) == first else None
        seen = wait_for(still, timeout, step=0)
        self.assertTrue(seen, "%s, all rows placed; the screen: %s" % (what, self.screen(k)))
        return seen

    def test_changes_show_on_the_rows_while_the_folder_is_read(self):
        for i in range(ROOT_FILES):
            open(os.path.join(self.docs, item(i)), "w").close()
        os.makedirs(os.path.join(self.docs, "Folder A"))
        for i in range(FOLDER_FILES):
            open(os.path.join(self.docs, "Folder A", "item-a%04d.mkv" % i), "w").close()
        # Each listing of either folder takes some 3 s.
        k = self.start(slow_us=2000)
        k.click("btnFolderView")
        self.wait_screen(k, lambda s: item(0) in s["rows"] and not s["busy"], "the first listing landed")

        # Renamed in edit mode: the row shows the new name while the folder is listed again, and keeps it after.
        renamed = "item00001 renamed.mkv"
        k.edit_mode()
        row = k.wait("title", item(1))
        rename = [w for w in k.find_all("renameButton") if abs(w["visible"][1] - row["visible"][1]) < 40]
        self.assertTrue(rename, k.find_all("renameButton"))
        k.click_widget(rename[0])
        k.type_into("nameField", renamed)
        self.wait_screen(k, lambda s: s["busy"] and renamed in s["rows"] and item(1) not in s["rows"],
                         "renamed on the rows while the folder is read")
        self.x.shot("busy-folder-renamed-while-listing")
        after = self.wait_landed(k, lambda s: True, "the listing landed")
        self.assertIn(renamed, after["rows"])
        self.assertNotIn(item(1), after["rows"])
        self.assertTrue(os.path.exists(os.path.join(self.docs, renamed)))
        k.edit_mode(False)

        # A swipe delete: the row goes at once, and does not come back with the listing.
        k.swipe_left("title", item(2))
        k.click("swipeDeleteButton")
        self.wait_screen(k, lambda s: s["busy"] and item(3) in s["rows"] and item(2) not in s["rows"],
                         "the deleted row gone while the folder is read")
        self.x.shot("busy-folder-deleted-while-listing")
        after = self.wait_landed(k, lambda s: True, "the listing landed")
        self.assertEqual(after["rows"][:4], ["Folder A", item(0), renamed, item(3)])
        self.assertFalse(os.path.exists(os.path.join(self.docs, item(2))))

        # Another folder is read: the indicator shows over the old rows, and a tap on one of them plays nothing.
        k.click("title", "Folder A")
        self.wait_screen(k, lambda s: s["busy"] and item(3) in s["rows"], "the indicator while Folder A is read")
        self.x.shot("busy-folder-reading-another")
        k.click("title", item(3))
        self.assertTrue(self.screen(k)["busy"], "Folder A landed before the tap: the test's folder is too fast")
        self.wait_landed(k, lambda s: "item-a0000.mkv" in s["rows"], "Folder A listed")
        self.assertEqual(k.find("titleLabel")["text"], "Folder A")
        self.assertNotIn("player: opened", k.output())

        # While the way back is being read, the rows and the title are still Folder A's: the new-folder button
        # opens no panel, whose name would go to the root.
        k.click("backButton")
        self.wait_screen(k, lambda s: s["busy"], "the indicator while the root is read")
        k.click("btnAddFolder")
        self.assertTrue(self.screen(k)["busy"], "the root landed before the press: the test's folder is too fast")
        self.wait_landed(k, lambda s: item(0) in s["rows"], "the root listed")
        self.x.shot("busy-folder-new-folder-while-going-back")
        self.assertIsNone(k.find("nameField"), "a name panel opened over rows that were on their way out")
        self.assertIsNone(k.proc.poll(), k.output()[-2000:])

    def test_the_grid_follows_a_new_sort_order(self):
        os.makedirs(os.path.join(self.docs, "Sub"))
        clip = self.clip("clip.mkv")
        # By name: a-large, b-small, c-medium; by size: b-small, c-medium, a-large. The text file is not in the grid.
        shutil.copy(clip, os.path.join(self.docs, "a-large.mkv"))
        with open(os.path.join(self.docs, "a-large.mkv"), "ab") as f:
            f.write(b"\0" * 200000)
        with open(os.path.join(self.docs, "b-small.mkv"), "wb") as f:
            f.write(b"x" * 10)
        shutil.copy(clip, os.path.join(self.docs, "c-medium.mkv"))
        with open(os.path.join(self.docs, "notes.txt"), "wb") as f:
            f.write(b"x" * 50)
        by_name = ["Sub", "a-large.mkv", "b-small.mkv", "c-medium.mkv"]
        by_size = ["Sub", "b-small.mkv", "c-medium.mkv", "a-large.mkv"]
        rows_by_size = ["Sub", "b-small.mkv", "notes.txt", "c-medium.mkv", "a-large.mkv"]

        k = self.start()
        k.click("btnFolderView")
        self.wait_screen(k, lambda s: s["rows"] == by_name + ["notes.txt"], "the list by name")
        for case, sort_in_grid in (("chosen in the grid", True), ("chosen in the list", False)):
            with self.subTest(case):
                if sort_in_grid:
                    k.click("btnToggleDisplayMode")
                    self.wait_screen(k, lambda s: s["grid"] == by_name, "the grid by name")
                k.click("btnSort")
                k.click("sortSegment1")
                k.click("btnSort")
                if not sort_in_grid:
                    self.wait_screen(k, lambda s: s["rows"] == rows_by_size, "the list by size")
                    k.click("btnToggleDisplayMode")
                self.wait_screen(k, lambda s: s["grid"] == by_size, "the grid by size")
                self.x.shot("busy-folder-grid-by-size-" + ("grid" if sort_in_grid else "list"))
                # Back to name order and the list for the next case.
                k.click("btnSort")
                k.click("sortSegment0")
                k.click("btnSort")
                self.wait_screen(k, lambda s: s["grid"] == by_name, "the grid by name again")
                k.click("btnToggleDisplayMode")
                self.wait_screen(k, lambda s: not s["grid"], "the list again")

    def colour_clip(self, colour):
        path = os.path.join(self.home, colour + ".mkv")
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=%s:size=320x240:rate=25:d=2" % colour,
                            "-c:v", "mpeg4", "-b:v", "200k", path], check=True)
        return path

    def grid_colours(self, k, names):
        """{name: "red", "green", "blue" or None} of the grid items' pictures on a screenshot: the middle of the
        picture area (x 38, y 10, 230 x 112 in a tablet's item) by its strongest channel."""
        widgets = [w for w in k.widgets() if not w.get("window")]
        cells = [w for w in widgets if w["name"] in ("item0", "item1", "item2") and w["visible"][2] > 200]
        shot = Image(self.x.shot("busy-folder-grid-colours"))
        out = {}
        for name in names:
            label = [w for w in widgets if w["name"] == "name" and w.get("text") == name and w["visible"][2] > 4]
            out[name] = None
            if not label:
                continue
            lx, ly = label[0]["visible"][0] + 4, label[0]["visible"][1] + 4
            for c in cells:
                x, y, w, h = c["visible"]
                if x <= lx < x + w and y <= ly < y + h:
                    px = list(shot.region((x + 98, y + 40, 110, 50)))
                    mean = [sum(p[i] for p in px) / max(1, len(px)) for i in range(3)]
                    strongest = max(range(3), key=lambda i: mean[i])
                    if mean[strongest] > 120 and all(mean[strongest] - v > 80 for i, v in enumerate(mean) if i != strongest):
                        out[name] = ("red", "green", "blue")[strongest]
        return out

    def test_a_refresh_shows_new_pictures_of_changed_files_and_keeps_the_others(self):
        names = ["a.mkv", "b.mkv", "c.mkv", "d.mkv"]
        for name, colour in zip(names, ("red", "green", "blue", "red")):
            shutil.copy(self.colour_clip(colour), os.path.join(self.docs, name))
        k = self.start()
        k.click("btnFolderView")
        self.wait_screen(k, lambda s: s["rows"] == names, "the list")
        k.click("btnToggleDisplayMode")
        first = {"a.mkv": "red", "b.mkv": "green", "c.mkv": "blue", "d.mkv": "red"}
        seen = wait_for(lambda: (lambda c: c if c == first else None)(self.grid_colours(k, names)), 120, 0.5)
        self.assertEqual(seen, first, self.grid_colours(k, names))

        # a.mkv rewritten in place (the same file, new contents); b.mkv and c.mkv swap their names; d.mkv stays.
        with open(self.colour_clip("blue"), "rb") as src, open(os.path.join(self.docs, "a.mkv"), "r+b") as dst:
            dst.write(src.read())
            dst.truncate()
        os.rename(os.path.join(self.docs, "b.mkv"), os.path.join(self.docs, "swap"))
        os.rename(os.path.join(self.docs, "c.mkv"), os.path.join(self.docs, "b.mkv"))
        os.rename(os.path.join(self.docs, "swap"), os.path.join(self.docs, "c.mkv"))
        k.click("btnRefresh")
        after = {"a.mkv": "blue", "b.mkv": "blue", "c.mkv": "green", "d.mkv": "red"}
        seen = wait_for(lambda: (lambda c: c if c == after else None)(self.grid_colours(k, names)), 120, 0.5)
        self.x.shot("busy-folder-grid-after-refresh")
        self.assertEqual(seen, after, self.grid_colours(k, names))

    def test_library_workers_run_below_the_window_and_playback_does_not(self):
        clip = self.clip("clip.mkv", 4)
        for i in range(40):
            os.link(clip, os.path.join(self.docs, item(i)))
        # Filler names keep the listing under way for a while; the clips make the thumbnail worker busy.
        for i in range(40, 1500):
            open(os.path.join(self.docs, item(i)), "w").close()
        k = self.start(slow_us=2000)
        seen = {}
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                for tid, (name, nice, policy) in thread_table(k.proc.pid).items():
                    seen.setdefault(name, set()).add((tid == k.proc.pid, nice, policy))
                time.sleep(0.01)
        watcher = threading.Thread(target=watch)
        watcher.start()
        self.addCleanup(lambda: (stop.set(), watcher.join()))

        k.click("btnFolderView")
        self.wait_screen(k, lambda s: item(0) in s["rows"] and not s["busy"], "the listing landed")
        k.click("btnToggleDisplayMode")
        cache = os.path.join(self.docs, ".__InternalData__", "cache")
        self.assertTrue(wait_for(lambda: os.path.isdir(cache) and
                                 len([n for n in os.listdir(cache) if n.endswith(".jpg")]) >= 6, 120),
                        "no thumbnails made")
        self.x.shot("busy-folder-thumbnails")
        k.click("name", item(0))
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 60), k.output()[-2000:])
        self.assertTrue(wait_for(lambda: {"ks-video", "ks-demux"} <= set(seen), 30), sorted(seen))
        stop.set()
        watcher.join()

        main = [nice for (is_main, nice, policy) in seen[os.path.basename(k.proc.args[-1])[:15]] if is_main]
        self.assertEqual(len(set(main)), 1, seen)
        base = main[0]
        for name in ("ks-listing", "ks-thumbs"):
            self.assertIn(name, seen)
            self.assertEqual({(nice, policy) for (_, nice, policy) in seen[name]}, {(base + 10, 0)}, (name, seen))
        for name in ("ks-video", "ks-demux"):
            self.assertEqual({nice for (_, nice, _) in seen[name]}, {base}, (name, seen))


if __name__ == "__main__":
    unittest.main()
