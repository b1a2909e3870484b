"""A damaged or hostile "password.plist" never takes a program down: kestrel, store-tool and folderlocks go on with
the list treated as absent, and say so in one console line. The files are the ones that used to abort the program
(text holding U+0000), hand-made ones with loops and bad offsets, and the corpus the plist fuzzer built."""
import glob
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("KESTREL_BUILD_DIR", "build")
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
SOURCE = os.environ.get("KESTREL_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# A dict whose key holds U+0000: the library's own reader aborted on it at every start.
KEY_WITH_NUL = bytes.fromhex("62706c6973743030a101d1020354706174686300e900000078080a0d1200000000000001010000000000"
                             "00000400000000000000000000000000000019")
HAND_MADE = {
    "key holding U+0000": KEY_WITH_NUL,
    "value holding U+0000": bytes.fromhex("62706c6973743030d10102547061746853610062080b1000000000000001010000000000"
                                          "0000030000000000000000000000000000000014"),
    "array holding itself": bytes.fromhex("62706c6973743030a1000800000000000001010000000000000001000000000000000000"
                                          "00000000000000000a"),
    "length past the end": bytes.fromhex("62706c69737430305f1300000000ffffffff0800000000000001010000000000000001000"
                                         "00000000000000000000000000012"),
    "XML with U+0000": b"<plist><array><dict><key>path</key><string>/a&#0;</string></dict></array></plist>",
    "XML entity bomb": b'<!DOCTYPE plist [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]>'
                       b"<plist><array><dict><key>path</key><string>&b;</string></dict></array></plist>",
    "nested without end": b"<array>" * 100000,
    "not a plist": b"\0\xff" * 100,
}


def corpus():
    files = sorted(glob.glob(os.path.join(SOURCE, "tests", "fuzz", "corpus", "plist", "*")))
    out = {}
    for path in files:
        with open(path, "rb") as f:
            out["corpus " + os.path.basename(path)] = f.read()
    return out


class HostilePasswordList(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kestrel-hostile-")
        self.docs = os.path.join(self.root, "Documents")
        self.internal = os.path.join(self.docs, ".__InternalData__")
        self.env = dict(os.environ, KESTREL_DOCUMENTS=self.docs, QT_QPA_PLATFORM="offscreen",
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"),
                        KESTREL_HANDOVER_NAME=os.path.join(self.root, "handover.sock"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def place(self, data):
        # A fresh library each time, so start-up reads the list again (the settings migration of an old install).
        shutil.rmtree(self.docs, ignore_errors=True)
        os.makedirs(self.internal)
        with open(os.path.join(self.internal, "password.plist"), "wb") as f:
            f.write(data)

    def test_tools_go_on_without_the_list(self):
        cases = dict(HAND_MADE, **corpus())
        for what, data in cases.items():
            unreadable = what in HAND_MADE
            with self.subTest(what):
                self.place(data)
                r = subprocess.run([os.path.join(TOOLS, "store-tool"), self.docs, "read"], env=self.env,
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = subprocess.run([os.path.join(TOOLS, "folderlocks"), "list"], env=self.env, capture_output=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                if unreadable:
                    # Treated as absent, and said once.
                    self.assertEqual(r.stdout, b"")
                    lines = [l for l in r.stderr.decode(errors="replace").splitlines() if "password.plist" in l]
                    self.assertEqual(len(lines), 1, r.stderr)

    def test_kestrel_starts_with_a_list_that_used_to_abort_it(self):
        program = os.path.join(BUILD, "kestrel")
        if not os.path.exists(program):
            self.skipTest("no kestrel program at " + program)
        self.place(KEY_WITH_NUL)
        err_path = os.path.join(self.root, "kestrel.err")
        with open(err_path, "wb") as err_file:
            p = subprocess.Popen([program], env=self.env, stdout=subprocess.DEVNULL, stderr=err_file)

        def err():
            with open(err_path, "rb") as f:
                return f.read()

        try:
            # Start-up reads the list and says it is taken as absent; the answer of a hand-over round trip after that
            # line comes from the main loop, so the program went on past the read.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and p.poll() is None and b"password.plist" not in err():
                time.sleep(0.05)
            self.assertIn(b"password.plist is not a readable property list", err())
            self.assertEqual(self.hand_over_round_trip(p, deadline), b"OK\n", err())
            self.assertIsNone(p.poll(), "kestrel ended with %s" % p.returncode)
        finally:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def hand_over_round_trip(self, p, deadline):
        """An empty hand-over (what a second `kestrel` without arguments sends) and the running one's answer."""
        while time.monotonic() < deadline and p.poll() is None:
            try:
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(max(deadline - time.monotonic(), 0.1))
                    s.connect(self.env["KESTREL_HANDOVER_NAME"])
                    s.sendall(b"\n")
                    reply = b""
                    while not reply.endswith(b"\n"):
                        chunk = s.recv(64)
                        if not chunk:
                            break
                        reply += chunk
                    return reply
            except OSError:
                time.sleep(0.05)
        return None

if __name__ == "__main__":
    unittest.main()
