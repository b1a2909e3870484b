"""Saves never leave half a file or a record mixed from two saves: store-tool is killed while it saves over and over,
and saves on a full file system must fail and keep the previous files."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from store_files import RECORD_SIZE, STORE_TOOL, StoreCase


class KilledWhileSaving(StoreCase):
    # Enough records that many of them straddle a page boundary, where an in-place write can be cut in two.
    RECORDS = 48
    KILLS = 500
    STAMPED = ["duration", "playPosition", "thumbnailTime", "playDone", "sub1delay", "sub2delay", "audioBoost",
               "audioDelay", "width", "height", "audioIndex", "sub1index", "sub2index", "openFailed", "crashed",
               "firstTry", "useColorEffect"]

    def setUp(self):
        super().setUp()
        # On a memory file system a write is all copying, so a kill lands inside one far more often than on a disk.
        if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = tempfile.mkdtemp(prefix="kestrel-store-", dir="/dev/shm")
            self.docs = os.path.join(self.root, "Documents")
            self.internal = os.path.join(self.docs, ".__InternalData__")
            os.makedirs(self.internal)

    def generation(self, rec):
        """The one save every field of a record comes from; fails when fields come from different saves."""
        values = [rec[name] for name in self.STAMPED] + rec["colorEffect"]
        values += [int(rec[name][1:]) for name in ("title", "album", "artist")]
        self.assertEqual(len(set(values)), 1, "record %s mixes saves: %s" % (rec["filename"], rec))
        return values[0]

    def test_records_stay_whole_when_the_process_is_killed(self):
        # store-tool forks a child that saves, kills it at a random moment, loads as a start would, and reports.
        p = subprocess.run([STORE_TOOL, self.docs, "kill-loop", str(self.RECORDS), str(self.KILLS), "1234"],
                           capture_output=True, env=self.env, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        found = [json.loads(line) for line in p.stdout.splitlines()]
        self.assertEqual(len(found), self.KILLS)
        names = ["file%d.mkv" % i for i in range(self.RECORDS)]
        stamped = added = attempts = 0
        for kill, state in enumerate(found):
            with self.subTest(kill=kill):
                if state["reserved60"]:
                    # Every generation writes its number in two places: a mixed file would not match.
                    self.assertEqual(state["browserAddress"], "http://example.invalid/%d" % state["reserved60"])
                records = state["records"]
                self.assertEqual([r["filename"] for r in records[:self.RECORDS]], names)
                # Records appended by the killed saves come whole and in pairs (one append each), after the first.
                extra = {r["filename"]: r for r in records[self.RECORDS:]}
                self.assertEqual(len(extra), len(records) - self.RECORDS, "a name appended twice")
                for name, r in extra.items():
                    m = re.fullmatch(r"marked(\d+)\.mkv", name)
                    if m:
                        # A thumbnail attempt is either still marked, so the file is not tried again, or whole.
                        self.assertEqual(r["firstTry"], 1, name)
                        if r["crashed"] == 0:
                            n = int(m.group(1))
                            self.assertEqual([r[f] for f in ("duration", "thumbnailTime", "width", "height")], [n] * 4)
                            self.assertEqual([r["title"], r["album"], r["artist"]], ["t%d" % n, "a%d" % n, "r%d" % n])
                            attempts += 1
                        else:
                            self.assertEqual(r["crashed"], 1, name)
                        continue
                    m = re.fullmatch(r"added(\d+)([ab])\.mkv", name)
                    self.assertIsNotNone(m, name)
                    pair = "added%s%s.mkv" % (m.group(1), "b" if m.group(2) == "a" else "a")
                    self.assertIn(pair, extra, "%s was appended without %s" % (name, pair))
                    if m.group(2) == "b":
                        self.assertEqual(self.generation(r), int(m.group(1)))
                        added += 1
                    else:
                        self.assertEqual(r["title"], "")
                # An attempt's record cut short at the end is left there, and dropped by the load.
                self.assertEqual(state["fileInfoBytes"] // RECORD_SIZE, len(records))
                for r in records[:self.RECORDS]:
                    if r["title"]:
                        self.generation(r)
                        stamped += 1
        self.assertGreater(stamped, 0)
        self.assertGreater(added, 0)
        self.assertGreater(attempts, 0)
        # The settings were written by 2013 and every file loads as it should afterwards.
        self.assertEqual(self.settings()["version"], 2013)
        # Temporaries and journals left by killed saves are cleaned up at the next start.
        self.tool("read")
        self.assertEqual(sorted(os.listdir(self.internal)), ["fileInfo.dat", "settings.dat"])


class FullDisk(StoreCase):
    def setUp(self):
        super().setUp()
        self.mount = tempfile.mkdtemp(prefix="kestrel-tmpfs-")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", self.mount], capture_output=True)
        if r.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest("cannot mount a small tmpfs here: %s" % r.stderr.decode().strip())
        self.docs = os.path.join(self.mount, "Documents")
        self.internal = os.path.join(self.docs, ".__InternalData__")
        os.makedirs(self.internal)

    def tearDown(self):
        if os.path.ismount(self.mount):
            subprocess.run(["umount", self.mount])
            os.rmdir(self.mount)
        super().tearDown()

    def fill(self):
        path = os.path.join(self.mount, "filler")
        with open(path, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        return path

    def test_a_save_on_a_full_disk_fails_and_keeps_the_old_files(self):
        self.tool("read")
        self.tool("set", "aspect", 1, "browserAddress", "http://old.invalid/")
        self.tool("fileinfo", "add", "a.mkv", "playPosition", 1)
        settings, records = self.read("settings.dat"), self.read("fileInfo.dat")
        filler = self.fill()

        self.assertEqual(self.tool("set", "aspect", 3, check=False).returncode, 1)
        self.assertEqual(self.tool("fileinfo", "add", "b.mkv", check=False).returncode, 1)
        self.assertEqual(self.read("settings.dat"), settings)
        self.assertEqual(self.read("fileInfo.dat"), records)
        self.assertEqual(sorted(os.listdir(self.internal)), ["fileInfo.dat", "settings.dat"])

        os.unlink(filler)
        self.tool("set", "aspect", 3)
        self.assertEqual(struct.unpack_from("<i", self.read("settings.dat"), 12)[0], 3)


if __name__ == "__main__":
    unittest.main()
