#!/usr/bin/env python3
"""Every key the program looks up by name in the "custom" strings table is in it: a missing key shows on screen as
the bare key (a status line reading "Openedconnection"). Keys are read from the sources where they are given as
literals to the lookups (tr_, localized, the explorer's status reports); keys built at run time are left out."""
import glob
import os
import re
import unittest

SOURCE = os.environ.get("KESTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
LOOKUP = re.compile(r'\b(?:tr_|localized|ex_send_status\s*\(\s*\w+\s*,)\s*\(?\s*(?:QStringLiteral\()?'
                    r'"((?:[^"\\]|\\.)*)"\s*\)?\s*(\.arg)?')
ENTRY = re.compile(r'\s*"((?:[^"\\]|\\.)*)"\s*=')


class StringKeys(unittest.TestCase):
    def test_every_literal_key_has_a_text(self):
        with open(os.path.join(SOURCE, "resources", "strings", "custom.strings"), encoding="utf-8") as f:
            table = {m.group(1) for m in map(ENTRY.match, f) if m}
        missing = {}
        for path in glob.glob(os.path.join(SOURCE, "src", "**", "*.[ch]*"), recursive=True):
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in LOOKUP.finditer(text):
                key, formatted = m.group(1), m.group(2)
                if formatted or "%" in key or key == "Invalid File":
                    continue  # made at run time; "Invalid File" reads as itself
                if key not in table:
                    missing.setdefault(key, set()).add(os.path.relpath(path, SOURCE))
        self.assertEqual(missing, {}, "keys without a text in custom.strings")


if __name__ == "__main__":
    unittest.main(verbosity=2)
