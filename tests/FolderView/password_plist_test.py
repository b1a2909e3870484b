"""password.plist as written by Kestrel is a plain XML property list that plistlib reads, and lists written by
other programs (here plistlib, as an earlier install would have left them) are read and converted."""
import os
import plistlib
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
        with open(self.plist, "rb") as f:
            head = f.read(64)
            f.seek(0)
            self.assertTrue(head.startswith(b"<?xml"), head)
            return plistlib.load(f)

    def test_written_locks_read_by_plistlib(self):
        d = self.docs
        self.run_tool("lock", f"{d}/.Movies", "0427")
        self.run_tool("lock", f"{d}/.A/.B", "1234")
        self.run_tool("lock", f"{d}/Caf\u00e9 \u2013 <&> \"x\"", "0000")
        self.assertEqual(self.read(), [
            {"path": f"{d}/Movies", "password": "0427"},
            {"path": f"{d}/A/B", "password": "1234"},
            {"path": f"{d}/Caf\u00e9 \u2013 <&> \"x\"", "password": "0000"},
        ])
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
                self.assertEqual(out, f"{self.docs}/Kids\t2222\n{self.docs}/Movies\t3333\n")
                self.assertEqual(self.read(), [
                    {"path": f"{self.docs}/Kids", "password": "2222"},
                    {"path": f"{self.docs}/Movies", "password": "3333"},
                ])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
