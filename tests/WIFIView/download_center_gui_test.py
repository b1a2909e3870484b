#!/usr/bin/env python3
"""The Download Center of the real kestrel program, driven with xdotool under Xvfb in the phone and tablet profiles:
three jobs (two from a slowed vsftpd, one from nginx WebDAV) run one at a time in list order with progress in their
rows; the running job is paused (the next one starts) and continued (it only queues); the FTP server is killed
mid-job and started again, and the return to the foreground restarts the job, which resumes from its partial file.
Every file ends in Documents with the server's sha256 and nothing partial is left. Rows are also deleted from their
context menu (a right click): a queued row, the running one (its transfer ends at the server, its partial file goes,
the next job runs and completes) and a finished one. Screenshots:
$KESTREL_BUILD_DIR/screenshots/download-center-*.png."""
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
sys.path.insert(0, os.path.join(HERE, "../peers"))
import kestrel_gui  # noqa: E402
import peers  # noqa: E402
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402
from partials import partial_path  # noqa: E402

SIZE = 3 << 20  # about twelve seconds each at the servers' slowed rate, time enough for each step on a busy machine


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def rows(k):
    """The Download Center's rows from top to bottom: title, progress text and the toggle button (or None)."""
    titles = sorted(k.find_all("downloadTitle"), key=lambda w: w["rect"][1])
    out = []
    for t in titles:
        y = t["rect"][1]
        # In a row the button starts at the row's top, a little above the title; the progress text is below it.
        progress = [w for w in k.find_all("downloadProgress") if y < w["rect"][1] < y + 50]
        toggle = [w for w in k.find_all("downloadToggle") if y - 30 <= w["rect"][1] <= y]
        out.append({"title": t.get("text"), "progress": progress[0].get("text") if progress else "",
                    "toggle": toggle[0] if toggle else None})
    return out


def row_menu(k):
    """The open context menu of a row (a window of its own), or None."""
    for w in k.widgets():
        if w.get("window") and w["name"] == "downloadRowMenu" and w["rect"][2] > 4:
            return w
    return None


def read_from(path, offset):
    with open(path, errors="replace") as f:
        f.seek(offset)
        return f.read()


def percent(row):
    try:
        return float(row["progress"].split("%")[0])
    except ValueError:
        return -1.0


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("vsftpd") and shutil.which("nginx"),
                     "needs root and the real servers")
class DownloadCenter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = peers.Peers(["vsftpd_slow", "nginx"])
        cls.peers.start()
        folder = os.path.join(cls.peers.data, "dl")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        cls.want = {}
        for name in ["a.bin", "b.bin", "c.bin"]:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(os.urandom(SIZE))
            os.chmod(path, 0o644)
            cls.want[name] = sha(path)

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()

    def three_jobs(self):
        """a.bin and b.bin from the slowed FTP server, c.bin from the slowed WebDAV folder."""
        p = self.peers
        ftp = lambda name: {"type": "FTP", "address": "127.0.0.1", "port": p.ports["vsftpd_slow"], "user": p.user,
                            "password": p.password, "current": "dl", "encoding": 0, "passive": 2, "name": name,
                            "size": SIZE}
        dav = {"type": "WEBDAV", "address": "127.0.0.1", "port": p.ports["nginx"], "current": "slow/dl",
               "name": "c.bin", "size": SIZE}
        return [ftp("a.bin"), ftp("b.bin"), dav]

    def start(self, device, jobs):
        """kestrel in a fresh home with `jobs` queued; returns it, its X server and its Documents."""
        home = tempfile.mkdtemp(prefix="kestrel-dl-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, "Documents")
        os.makedirs(docs)
        for job in jobs:
            job["download_folder"] = docs
        hooks = os.path.join(home, "hooks.json")
        with open(hooks, "w") as f:
            json.dump({"downloads": jobs}, f)
        x = XServer(1280, 1000)
        self.addCleanup(x.close)
        k = Kestrel(x, home, device, env={"KESTREL_TEST_HOOKS": hooks})
        self.addCleanup(k.stop)
        k.click(text="Library")
        self.assertTrue(wait_for(lambda: len(rows(k)) == len(jobs), 60), k.output()[-2000:])
        return k, x, docs

    def delete_row(self, k, x, title, shot=None):
        """Right-clicks the row of `title` and chooses Delete in its menu."""
        self.assertTrue([r for r in k.find_all("downloadTitle") if r.get("text") == title], rows(k))
        k.click_widget(k.settled("downloadTitle", title), button="3")
        menu = wait_for(lambda: row_menu(k), 60)
        self.assertTrue(menu, "no row menu")
        if shot:
            x.shot(shot)
        k.click_widget(menu)  # its one item, Delete
        self.assertTrue(wait_for(lambda: title not in [r["title"] for r in rows(k)], 60), rows(k))
        self.assertTrue(wait_for(lambda: row_menu(k) is None, 60), "the row menu stayed")

    def run_delete(self, device):
        p = self.peers
        k, x, docs = self.start(device, self.three_jobs())
        partial = partial_path(docs, "ftp://%s@127.0.0.1:%d/dl/a.bin" % (p.user, p.ports["vsftpd_slow"]),
                               os.path.join(docs, "a.bin"))
        size_of = lambda path: os.path.getsize(path) if os.path.exists(path) else -1
        self.assertTrue(wait_for(lambda: 5 < percent(rows(k)[0]) < 60, 60), rows(k))

        # A queued row in the middle: only that job goes, the running one goes on.
        self.delete_row(k, x, "b.bin")
        self.assertEqual([r["title"] for r in rows(k)], ["a.bin", "c.bin"])
        grown = size_of(partial)
        self.assertTrue(wait_for(lambda: size_of(partial) > grown, 60), "the running job stopped")
        self.assertEqual(rows(k)[0]["toggle"]["text"], "\u275A\u275A")

        # The running row: its transfer ends at the server, its partial file goes, and the queued job starts.
        xfer = os.path.join(p.dir, "vsftpd_slow.xfer")
        seen = os.path.getsize(xfer)
        x.shot("download-center-%s-before-delete" % device)
        self.delete_row(k, x, "a.bin", "download-center-%s-delete-menu" % device)
        self.assertEqual([r["title"] for r in rows(k)], ["c.bin"])
        aborted = lambda: re.search(r"FAIL DOWNLOAD.*/dl/a\.bin", read_from(xfer, seen))
        self.assertTrue(wait_for(aborted, 60), read_from(xfer, seen)[-2000:])
        self.assertTrue(wait_for(lambda: percent(rows(k)[0]) > 0, 60), rows(k))
        x.shot("download-center-%s-after-delete" % device)
        left = size_of(partial)
        self.assertEqual(left, -1, "a deleted job's partial file stays")
        self.assertFalse(os.path.exists(os.path.join(docs, "a.bin")))

        # The remaining job completes; deleting its finished row keeps the file.
        c = os.path.join(docs, "c.bin")
        self.assertTrue(wait_for(lambda: os.path.exists(c), 60), (rows(k), os.listdir(docs), k.output()[-2000:]))
        self.assertEqual(sha(c), self.want["c.bin"])
        self.assertTrue(wait_for(lambda: rows(k) and rows(k)[0]["progress"].startswith("100.0%"), 60), rows(k))
        self.delete_row(k, x, "c.bin")
        self.assertEqual(rows(k), [])
        x.shot("download-center-%s-deleted-all" % device)
        self.assertEqual(sorted(n for n in os.listdir(docs) if not n.startswith(".")), ["c.bin"])
        # No byte arrived for the deleted job while the other one ran to its end.
        self.assertEqual(size_of(partial), left, "bytes still arrive for the deleted job")
        self.assertEqual(sha(c), self.want["c.bin"])

    def run_profile(self, device):
        p = self.peers
        xfer = os.path.join(p.dir, "vsftpd_slow.xfer")
        seen = os.path.getsize(xfer) if os.path.exists(xfer) else 0
        # Past the welcome screen the jobs arrive, and the download tab opens with three rows; the first job runs and shows its progress.
        k, x, docs = self.start(device, self.three_jobs())
        self.assertEqual([r["title"] for r in rows(k)], ["a.bin", "b.bin", "c.bin"])
        self.assertTrue(wait_for(lambda: 5 < percent(rows(k)[0]) < 90, 60), rows(k))
        self.assertIsNone(rows(k)[1]["toggle"])  # queued: no button
        x.shot("download-center-%s-progress" % device)

        # Pause: the first job waits with its partial file, the second starts at once.
        k.click_widget(rows(k)[0]["toggle"])
        self.assertTrue(wait_for(lambda: rows(k)[0]["toggle"] and rows(k)[0]["toggle"]["text"] == "\u25B6", 60))
        self.assertTrue(wait_for(lambda: percent(rows(k)[1]) > 0, 60), rows(k))
        partial = partial_path(docs, "ftp://%s@127.0.0.1:%d/dl/a.bin" % (p.user, p.ports["vsftpd_slow"]),
                               os.path.join(docs, "a.bin"))
        self.assertTrue(os.path.exists(partial))
        self.assertFalse(os.path.exists(os.path.join(docs, "a.bin")))
        x.shot("download-center-%s-paused" % device)
        # Continue: only queued behind the running job.
        k.click_widget(rows(k)[0]["toggle"])
        self.assertTrue(wait_for(lambda: rows(k)[0]["toggle"] is None, 60))
        self.assertGreater(percent(rows(k)[1]), 0)

        # The server dies mid-job and comes back; the return to the foreground restarts the job.
        self.assertTrue(wait_for(lambda: 10 < percent(rows(k)[1]), 60), rows(k))
        self.assertLess(percent(rows(k)[1]), 90, "the machine is too slow for this test's timing")
        p.kill("vsftpd_slow")
        # The broken transfer ends as a failure in its row, and no file stands in Documents for it by then.
        b = os.path.join(docs, "b.bin")
        ended = lambda: rows(k)[1]["progress"].startswith("Failed") or os.path.exists(b)  # noqa: E731
        self.assertTrue(wait_for(ended, 60), (rows(k), os.listdir(docs), k.output()[-3000:]))
        self.assertFalse(os.path.exists(b), (rows(k), os.listdir(docs), k.output()[-3000:]))
        x.shot("download-center-%s-failed" % device)
        p.restart("vsftpd_slow")
        k.background_and_back()

        # Everything finishes in list order: b, then a (resumed), then c.
        done = lambda: all(os.path.exists(os.path.join(docs, n)) for n in self.want)
        self.assertTrue(wait_for(done, 90), (rows(k), os.listdir(docs), k.output()[-2000:]))
        for name, digest in self.want.items():
            self.assertEqual(sha(os.path.join(docs, name)), digest, name)
        self.assertEqual(sorted(n for n in os.listdir(docs) if not n.startswith(".")), sorted(self.want))
        self.assertTrue(wait_for(lambda: all(r["progress"].startswith("100.0%") for r in rows(k)), 60), rows(k))
        # The restarted FTP jobs continued where they stopped instead of starting over.
        with open(xfer, errors="replace") as f:
            f.seek(seen)
            log = f.read()
        self.assertGreaterEqual(len(re.findall(r"REST [1-9]", log)), 2, log[-3000:])
        x.shot("download-center-%s-done" % device)

    def test_phone(self):
        self.run_profile("phone")

    def test_tablet(self):
        self.run_profile("pad")

    def test_delete_phone(self):
        self.run_delete("phone")

    def test_delete_tablet(self):
        self.run_delete("pad")


if __name__ == "__main__":
    unittest.main()
