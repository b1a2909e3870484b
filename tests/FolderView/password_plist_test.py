"""password.plist as written by Kestrel is a plain XML property list that plistlib reads, readable by its owner alone,
whose codes are salted hashes; lists written by other programs (here plistlib, as an earlier install would have left
them, codes in the clear) are read and converted, and their codes still open their folders."""
import os
import plistlib
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.environ.get("KESTREL_TOOLS_DIR", "build/tests/tools"), "folderlocks")


class PasswordPlist(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.docs = os.path.join(self.tmp.name, "Documents")
        os.makedirs(os.path.join(self.docs, ".__InternalData__"))
        self.plist = os.path.join(self.docs, ".__InternalData__", "password.plist")
        self.env = dict(os.environ, KESTREL_DOCUMENTS=self.docs)

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args, check=True):
        r = subprocess.run([TOOL, *args], env=self.env, capture_output=True, text=True)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def read(self):
        """The entries, each code checked for the kept form (and replaced by "hashed"), and the file's mode."""
        self.assertEqual(stat.S_IMODE(os.stat(self.plist).st_mode), 0o600)
        with open(self.plist, "rb") as f:
            head = f.read(64)
            f.seek(0)
            self.assertTrue(head.startswith(b"<?xml"), head)
            entries = plistlib.load(f)
        seen = set()
        for e in entries:
            scheme, rounds, salt, digest = e["password"].split("$")
            self.assertEqual(scheme, "pbkdf2-sha256")
            self.assertGreaterEqual(int(rounds), 10000)
            self.assertEqual((len(salt), len(digest)), (32, 64))
            self.assertNotIn(salt, seen)  # a salt of its own per code
            seen.add(salt)
            e["password"] = "hashed"
        return entries

    def opens(self, path, code):
        return self.run_tool("check", path, code, check=False).stdout == "right\n"

    def test_written_locks_read_by_plistlib(self):
        d = self.docs
        self.run_tool("lock", f"{d}/.Movies", "0427")
        self.run_tool("lock", f"{d}/.A/.B", "1234")
        self.run_tool("lock", f"{d}/Caf\u00e9 \u2013 <&> \"x\"", "0000")
        self.assertEqual(self.read(), [
            {"path": f"{d}/Movies", "password": "hashed"},
            {"path": f"{d}/A/B", "password": "hashed"},
            {"path": f"{d}/Caf\u00e9 \u2013 <&> \"x\"", "password": "hashed"},
        ])
        with open(self.plist, "rb") as f:
            self.assertNotIn(b"0427", f.read())
        self.assertTrue(self.opens(f"{d}/.Movies", "0427"))
        self.assertFalse(self.opens(f"{d}/.Movies", "1234"))
        self.assertTrue(self.opens(f"{d}/A/B", "1234"))
        # The lock test holds for the dotted and the undotted name alike.
        self.assertEqual(self.run_tool("test", f"{d}/Movies").stdout, "locked\n")
        self.assertEqual(self.run_tool("test", f"{d}/.Movies").stdout, "locked\n")
        self.assertEqual(self.run_tool("test", f"{d}/Movies2", check=False).returncode, 1)

        self.run_tool("move", f"{d}/.A", f"{d}/.C")
        self.run_tool("unlock", f"{d}/.Movies")
        self.assertEqual([e["path"] for e in self.read()], [f"{d}/C/B", f"{d}/Caf\u00e9 \u2013 <&> \"x\""])

    def test_list_written_elsewhere_is_converted(self):
        old = "/var/mobile/Containers/Data/Application/7A2C/Documents"
        entries = [
            {"path": f"{old}/Movies", "password": "1111"},
            {"path": f"{old}/Kids", "password": "2222"},
            {"path": f"{self.docs}/Movies", "password": "3333"},
        ]
        for fmt in (plistlib.FMT_XML, plistlib.FMT_BINARY):
            with self.subTest(fmt=fmt):
                with open(self.plist, "wb") as f:
                    plistlib.dump(entries, f, fmt=fmt)
                out = self.run_tool("list").stdout
                self.assertEqual([line.split("\t")[0] for line in out.splitlines()],
                                 [f"{self.docs}/Kids", f"{self.docs}/Movies"])
                self.assertEqual(self.read(), [
                    {"path": f"{self.docs}/Kids", "password": "hashed"},
                    {"path": f"{self.docs}/Movies", "password": "hashed"},
                ])
                self.assertTrue(self.opens(f"{self.docs}/Kids", "2222"))
                self.assertTrue(self.opens(f"{self.docs}/Movies", "3333"))
                self.assertFalse(self.opens(f"{self.docs}/Movies", "1111"))

    def test_plain_codes_of_a_current_list_are_converted(self):
        # A list of this library written by an earlier version: codes in the clear, the file readable by everyone.
        entries = [{"path": f"{self.docs}/Movies", "password": "0427"}, {"path": f"{self.docs}/Kids", "password": "9"}]
        with open(self.plist, "wb") as f:
            plistlib.dump(entries, f)
        os.chmod(self.plist, 0o644)
        self.assertTrue(self.opens(f"{self.docs}/.Movies", "0427"))
        self.assertEqual(self.read(), [{"path": f"{self.docs}/Movies", "password": "hashed"},
                                       {"path": f"{self.docs}/Kids", "password": "hashed"}])
        self.assertTrue(self.opens(f"{self.docs}/Movies", "0427"))
        self.assertFalse(self.opens(f"{self.docs}/Movies", "0428"))
        self.assertTrue(self.opens(f"{self.docs}/Kids", "9"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
