#!/usr/bin/env python3
"""Downloads and network reads against a server that answers with errors, range refusals and redirects (a small
server of the test on loopback, tests/support/hostile_http.py), through the real tools: ex-get runs one job of the
download runner, ksn-cat reads a file through the network-file layer.

- A download completes only when a success status delivered the file: 403, 404 and 500 with or without a body, and
  a 416 to a resumed request, never rename the partial file, never replace a local file of the same name, never
  print "complete" and never exit 0.
- Redirects are followed (301, 302, 303, 307, 308) to the file; a redirect to another scheme, a loop or a 3xx
  without a Location fails, and the redirect page is never taken for the file."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from hostile_http import HostileHttp, pattern  # noqa: E402
from partials import partial_path, put_partial  # noqa: E402

BUILD = os.environ.get("KESTREL_BUILD_DIR", os.path.join(HERE, "../../build"))
TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(BUILD, "tests/tools"))
EX_GET = os.path.join(TOOLS, "ex-get")
KSN_CAT = os.path.join(TOOLS, "ksn-cat")
LOCAL = b"the user's own file, never to be replaced\n"


def run(cmd, env=None):
    return subprocess.run(cmd, capture_output=True, timeout=60, env=dict(os.environ, **(env or {})))


class HostileReplies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.http = HostileHttp()

    @classmethod
    def tearDownClass(cls):
        cls.http.close()

    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="kestrel-hostile-")
        self.addCleanup(shutil.rmtree, self.dest, True)
        docs = tempfile.mkdtemp(prefix="kestrel-hostile-docs-")
        self.addCleanup(shutil.rmtree, docs, True)
        self.docs = docs
        self.env = {"KESTREL_DOCUMENTS": docs}

    def path(self, name):
        return os.path.join(self.dest, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assert_failed_download(self, url, name):
        r = run([EX_GET, url, self.dest], self.env)
        out = r.stdout.decode(errors="replace")
        self.assertNotEqual(r.returncode, 0, out)
        self.assertIn("failed", out)
        self.assertNotIn("complete", out)

    def test_error_statuses_never_complete_nor_replace(self):
        for code in (403, 404, 500):
            for body in (0, 700):
                with self.subTest(code=code, body=body):
                    name = "e%d-%d" % (code, body)
                    url = "%s/status/%d/%d/%s" % (self.http.base, code, body, name)
                    # No file of that name yet: none appears.
                    self.assert_failed_download(url, name)
                    self.assertFalse(os.path.exists(self.path(name)))
                    # A local file of that name stays as it was.
                    self.write(name, LOCAL)
                    self.assert_failed_download(url, name)
                    self.assertEqual(self.read(name), LOCAL)
                    partial = partial_path(self.docs, url, self.path(name))
                    self.assertFalse(os.path.exists(partial) and os.path.getsize(partial) > 0,
                                     "an error page landed in the partial file")

    def test_a_refused_range_keeps_the_partial_file(self):
        size = 300000
        name = "r.bin"
        url = "%s/refuse-range/%d/%s" % (self.http.base, size, name)
        partial = put_partial(self.docs, url, self.path(name), pattern(size)[:1000], "length %d" % size)
        self.assert_failed_download(url, name)
        self.assertFalse(os.path.exists(self.path(name)))
        with open(partial, "rb") as f:
            self.assertEqual(f.read(), pattern(size)[:1000])
        # The file from a server that keeps its ranges completes (another URL's partial file is not its own).
        r = run([EX_GET, "%s/file/%d/%s" % (self.http.base, size, name), self.dest], self.env)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"complete %d" % size, r.stdout)
        self.assertEqual(self.read(name), pattern(size))

    def test_redirects_reach_the_file_or_fail(self):
        size = 200000
        for code in (301, 302, 303, 307, 308):
            with self.subTest(code=code):
                target = "%s/file/%d" % (self.http.base, size)
                url = "%s/redirect/%d?to=%s" % (self.http.base, code, target)
                r = run([KSN_CAT, url], self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, pattern(size), "the redirect page was read as the file")
                name = "redirected-%d.bin" % code
                r = run([EX_GET, "%s/redirect/%d/%s?to=%s" % (self.http.base, code, name, target), self.dest],
                        self.env)
                self.assertEqual(r.returncode, 0, r.stdout)
                self.assertEqual(self.read(name), pattern(size))

        secret = os.path.join(self.dest, "secret.txt")
        with open(secret, "wb") as f:
            f.write(b"local secret")
        refused = {
            "file": "%s/redirect/302?to=file://%s" % (self.http.base, secret),
            "ftp": "%s/redirect/302?to=ftp://127.0.0.1:1/x" % self.http.base,
            "loop": "%s/loop/302" % self.http.base,
            "no location": "%s/status/302/500" % self.http.base,
            "other 3xx": "%s/status/300/500" % self.http.base,
        }
        for what, url in refused.items():
            with self.subTest(refused=what):
                before = len(self.http.requests)
                r = run([KSN_CAT, url], self.env)
                self.assertNotEqual(r.returncode, 0, r.stdout[:200])
                self.assertEqual(r.stdout, b"", "a page or a local file was printed as the file")
                self.assertIn(b"error", r.stderr)
                self.assertLess(len(self.http.requests) - before, 40, "redirects are not bounded")
                self.assert_failed_download(url, "x")
        self.assertEqual(sorted(os.listdir(self.dest)),
                         ["redirected-301.bin", "redirected-302.bin", "redirected-303.bin", "redirected-307.bin",
                          "redirected-308.bin", "secret.txt"])


if __name__ == "__main__":
    unittest.main()
