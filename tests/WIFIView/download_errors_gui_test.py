#!/usr/bin/env python3
"""The Download Center of the real kestrel program with a job whose server answers 404 with an empty body, in a
fresh home with its default Documents (no KESTREL_DOCUMENTS) under openbox: the job fails (the console says so), its
row never reaches 100% nor "Complete", and the file of the same name that the user already had in Documents is left
as it was. A partial file an earlier run left is removed when the Download Center starts: the job of its file
fetches it whole. A "204 No Content" fails the same way; a finished job whose name the user already has in
Documents is stored beside it as "film (1).mp4"; a partial file longer than the file (the server answers 416) starts
over and completes. A failed job's row says "Failed" before its progress.
Screenshots: $KESTREL_BUILD_DIR/screenshots/download-errors-*.png."""
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from hostile_http import HostileHttp, pattern  # noqa: E402
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402
from partials import partial_files, partial_path, put_partial  # noqa: E402

MINE = b"the user's own film, kept whatever a server answers\n"


class DownloadErrors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = HostileHttp()
        cls.x = XServer(1024, 1100)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.http.close()

    def run_job(self, url, prepare, ends="failed"):
        """kestrel in a fresh home with one streaming job for `url`; `prepare(docs)` fills Documents first. Returns
        the program once the job has failed (or, with ends="complete", once its row shows it complete), and the
        Documents folder."""
        home = tempfile.mkdtemp(prefix="kestrel-dlerr-")
        self.addCleanup(shutil.rmtree, home, True)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        prepare(docs)
        hooks = os.path.join(home, "hooks.json")
        with open(hooks, "w") as f:
            json.dump({"downloads": [{"type": "Streaming", "download_url": url, "download_folder": docs}]}, f)
        k = Kestrel(self.x, home, "pad", env={"HOME": home, "KESTREL_TEST_HOOKS": hooks},
                    unset=("KESTREL_DOCUMENTS", "XDG_DATA_HOME"))
        self.addCleanup(k.stop)
        k.click(text="Library")
        title = wait_for(lambda: k.find("downloadTitle"), 60)
        self.assertTrue(title, k.output()[-2000:])
        self.assertEqual(title.get("text"), url)
        if ends == "complete":
            self.assertTrue(wait_for(lambda: self.row_complete(k), 60), k.output()[-2000:])
        else:
            self.assertTrue(wait_for(lambda: "download: " in k.output() and " failed" in k.output(), 60),
                            k.output()[-2000:])
            # The row says so too.
            failed = lambda: (k.find("downloadProgress") or {}).get("text", "").startswith("Failed ")
            self.assertTrue(wait_for(failed, 60), k.find("downloadProgress"))
        return k, docs

    @staticmethod
    def row_complete(k):
        progress = k.find("downloadProgress")
        toggle = k.find("downloadToggle")
        return bool(progress) and progress.get("text", "").startswith("100.0%") and not toggle

    def assert_not_complete(self, k):
        progress = k.find("downloadProgress")
        text = progress.get("text", "") if progress else ""
        self.assertFalse(text.startswith("100.0%"), text)
        toggle = k.find("downloadToggle")
        self.assertTrue(toggle, "a finished row has no button; this one must still wait to be restarted")

    def test_an_empty_404_keeps_the_users_file(self):
        def prepare(docs):
            with open(os.path.join(docs, "film.mp4"), "wb") as f:
                f.write(MINE)

        k, docs = self.run_job(self.http.base + "/status/404/0/film.mp4", prepare)
        self.x.shot("download-errors-404")
        self.assert_not_complete(k)
        with open(os.path.join(docs, "film.mp4"), "rb") as f:
            self.assertEqual(f.read(), MINE)
        partial = partial_path(docs, self.http.base + "/status/404/0/film.mp4", os.path.join(docs, "film.mp4"))
        self.assertFalse(os.path.exists(partial) and os.path.getsize(partial) > 0)

    def test_a_partial_file_of_an_earlier_run_goes_at_start(self):
        # Its job is in no list of this run: the Download Center removes it when it starts, and the job of the same
        # file fetches it whole (from a server that would refuse the range with 416).
        size = 400000

        def prepare(docs):
            put_partial(docs, url, os.path.join(docs, "clip.bin"), pattern(size)[:5000], "length %d" % size)

        url = "%s/refuse-range/%d/clip.bin" % (self.http.base, size)
        k, docs = self.run_job(url, prepare, ends="complete")
        self.x.shot("download-errors-earlier-partial")
        with open(os.path.join(docs, "clip.bin"), "rb") as f:
            self.assertEqual(f.read(), pattern(size))
        self.assertEqual(partial_files(docs), [])


    def test_no_content_keeps_the_users_file(self):
        def prepare(docs):
            with open(os.path.join(docs, "film.mp4"), "wb") as f:
                f.write(MINE)

        k, docs = self.run_job(self.http.base + "/status/204/0/film.mp4", prepare)
        self.x.shot("download-errors-204")
        self.assert_not_complete(k)
        self.assertFalse(os.path.exists(os.path.join(docs, "film (1).mp4")))
        with open(os.path.join(docs, "film.mp4"), "rb") as f:
            self.assertEqual(f.read(), MINE)

    def test_a_finished_job_takes_a_free_name(self):
        size = 300000

        def prepare(docs):
            with open(os.path.join(docs, "film.mp4"), "wb") as f:
                f.write(MINE)

        k, docs = self.run_job("%s/file/%d/film.mp4" % (self.http.base, size), prepare, ends="complete")
        self.x.shot("download-errors-free-name")
        with open(os.path.join(docs, "film.mp4"), "rb") as f:
            self.assertEqual(f.read(), MINE)
        with open(os.path.join(docs, "film (1).mp4"), "rb") as f:
            self.assertEqual(f.read(), pattern(size))

    def test_a_partial_file_longer_than_the_file_starts_over(self):
        size = 300000

        def prepare(docs):
            put_partial(docs, url, os.path.join(docs, "clip.bin"), b"x" * 400000, "length %d" % size)

        url = "%s/file/%d/clip.bin" % (self.http.base, size)
        k, docs = self.run_job(url, prepare, ends="complete")
        self.x.shot("download-errors-longer-partial")
        with open(os.path.join(docs, "clip.bin"), "rb") as f:
            self.assertEqual(f.read(), pattern(size))
        self.assertFalse(os.path.exists(partial_path(docs, url, os.path.join(docs, "clip.bin"))))


if __name__ == "__main__":
    unittest.main()
