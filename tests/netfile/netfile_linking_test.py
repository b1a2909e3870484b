#!/usr/bin/env python3
"""ksn-cat, the network-file layer as a whole program, loads only what reading a file needs: none of the GUI, the
keyring, the plist or the SMB libraries (the cloud drives and playlist archives are in libraries of their own), and
a URL of those kinds fails cleanly there."""
import os
import shutil
import subprocess
import tempfile
import unittest

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests", "tools"))
KSN_CAT = os.path.join(TOOLS, "ksn-cat")


class KsnCatLinking(unittest.TestCase):
    def test_loads_no_gui_keyring_or_plist_library(self):
        out = subprocess.run(["ldd", KSN_CAT], capture_output=True, text=True, check=True).stdout
        loaded = {line.split()[0] for line in out.splitlines() if line.strip()}
        for heavy in ("libQt6Gui", "libQt6Widgets", "libQt6Network", "libQt6DBus", "libsecret-1", "libplist-2.0",
                      "libsmbclient"):
            self.assertFalse([n for n in loaded if n.startswith(heavy + ".so")], heavy + " is loaded")

    def test_cloud_and_playlist_urls_fail_cleanly_without_their_libraries(self):
        docs = tempfile.mkdtemp(prefix="ksn-link-docs-")
        self.addCleanup(shutil.rmtree, docs, True)
        env = dict(os.environ, KESTREL_DOCUMENTS=docs)
        for url in ("gd://someone%40example.org@/fileid", "db://someone%40example.org@/a.mp4",
                    "netaccount:///list.__PLAYLIST"):
            with self.subTest(url=url):
                r = subprocess.run([KSN_CAT, url], capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(1, r.returncode, r.stderr)
                self.assertRegex(r.stderr, r"error -\d")
                self.assertEqual("", r.stdout)


if __name__ == "__main__":
    unittest.main()
