"""Saves never leave half a file: store-tool is killed while it saves over and over, and saves on a full file system
must fail and keep the previous files."""
import os
import random
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

from store_files import RECORD_FIELDS, RECORD_SIZE, SETTINGS_SIZE, STORE_TOOL, StoreCase, text, unpack


class KilledWhileSaving(StoreCase):
    RECORDS = 5

    def check_whole(self):
        data = self.read("settings.dat")
        self.assertEqual(len(data), SETTINGS_SIZE)
        version, generation = struct.unpack_from("<i", data, 0)[0], struct.unpack_from("<i", data, 60)[0]
        self.assertEqual(version, 2013)
        if generation:
            # Every generation writes its number in two places: a mixed file would not match.
            self.assertEqual(text(data[236:]), "http://example.invalid/%d" % generation)
        recs = self.read("fileInfo.dat")
        self.assertEqual(len(recs), self.RECORDS * RECORD_SIZE)
        parsed = [unpack(RECORD_FIELDS, recs[i:i + RECORD_SIZE]) for i in range(0, len(recs), RECORD_SIZE)]
        self.assertEqual(sorted(text(r["filename"]) for r in parsed),
                         ["file%d.mkv" % i for i in range(self.RECORDS)])
        self.assertEqual(len({r["playPosition"] for r in parsed}), 1)

    def test_files_stay_whole_when_the_process_is_killed(self):
        rng = random.Random(1234)
        for _ in range(30):
            p = subprocess.Popen([STORE_TOOL, self.docs, "save-loop", str(self.RECORDS)], stdout=subprocess.PIPE,
                                 env=self.env)
            self.assertEqual(p.stdout.readline().strip(), b"saving")
            time.sleep(rng.uniform(0, 0.02))
            p.kill()
            p.wait()
            p.stdout.close()
            self.check_whole()
        # Temporaries left by killed saves are cleaned up at the next start.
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
