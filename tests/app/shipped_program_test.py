#!/usr/bin/env python3
"""What `cmake --install` ships holds the program only: none of the tests' stand-in screens and none of their
start-up hooks are in the program or its module, and no library of the tests is installed beside them."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import BUILD  # noqa: E402

# Marks of test-only code: the stand-ins' namespace as it appears in symbol names (the program exports all of its
# own), and the variable the start-up hooks read.
MARKS = (b"N5shell12placeholders", b"KESTREL_TEST_HOOKS")


class ShippedProgram(unittest.TestCase):
    def test_installed_files_hold_no_test_code(self):
        prefix = tempfile.mkdtemp(prefix="kestrel-shipped-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL)
        binaries = []
        for folder, _, names in os.walk(prefix):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if data.startswith(b"\x7fELF"):
                    binaries.append(name)
                for mark in MARKS:
                    self.assertNotIn(mark, data, f"{mark.decode()} in {os.path.relpath(path, prefix)}")
        self.assertEqual(sorted(binaries), ["kestrel", "libkestrel-web.so"])


if __name__ == "__main__":
    unittest.main()
