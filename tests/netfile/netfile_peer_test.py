#!/usr/bin/env python3
"""The network-file layer against real servers (vsftpd plain and TLS, sshd, nginx WebDAV with auth and TLS, a server
that ignores Range, one that cuts every body, smbd), through the test programs ksn-cat, ksn-ls and engine-probe."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.environ.get("KESTREL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                                "tests", "peers"))
import peers  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests", "tools"))
P = None
ENV = None
GIB4 = 4 << 30
BYTE_SCHEMES = ["ftp", "ftps", "sftp", "http", "dav-auth", "https", "smb"]
LATIN1_INDEX = 5  # ISO-8859-1 in the FTP encoding table


def setUpModule():
    global P, ENV
    if os.geteuid() != 0:
        raise unittest.SkipTest("the peers need root")
    P = peers.Peers()
    P.start()
    ENV = dict(os.environ, KESTREL_CA_FILE=P.ca, KESTREL_DOCUMENTS=tempfile.mkdtemp(prefix="ksn-docs-"))
    d = P.data
    os.makedirs(os.path.join(d, "sub dir"))
    with open(os.path.join(d, "small.bin"), "wb") as f:
        f.write(os.urandom(3_000_000))
    open(os.path.join(d, "empty.bin"), "wb").close()
    with open(os.path.join(d, "sub dir", "r;@% é.bin"), "wb") as f:
        f.write(os.urandom(70_000))
    # Over 4 GiB, sparse: real bytes only around the 4 GiB mark and at the end.
    with open(os.path.join(d, "big.bin"), "wb") as f:
        f.truncate(GIB4 + (2 << 20))
        f.seek(GIB4 - (512 << 10))
        f.write(os.urandom(1 << 20))
        f.seek(GIB4 + (2 << 20) - 4096)
        f.write(os.urandom(4096))
    # A Latin-1 name as raw bytes on disk (not UTF-8), in a folder of its own.
    os.makedirs(os.path.join(d, "latin"))
    with open(os.path.join(d.encode(), b"latin", b"caf\xe9.bin"), "wb") as f:
        f.write(b"latin-1 named\n")
    for root, dirs, files in os.walk(d):
        for n in dirs + files:
            os.chmod(os.path.join(root, n), 0o777 if n in dirs else 0o666)


def tearDownModule():
    if P:
        P.stop()
    if ENV:
        shutil.rmtree(ENV["KESTREL_DOCUMENTS"], ignore_errors=True)


def run(tool, *args, env=None, timeout=120):
    return subprocess.run([os.path.join(TOOLS, tool)] + [str(a) for a in args], capture_output=True,
                          env=env or ENV, timeout=timeout)


def cat(url, *args, env=None):
    return run("ksn-cat", url, *args, env=env)


def error_of(r):
    for line in r.stderr.decode(errors="replace").splitlines():
        if line.startswith("error "):
            return int(line.split()[1])
    return None


def slice_of(name, offset, length):
    with open(os.path.join(P.data, name), "rb") as f:
        f.seek(offset)
        return f.read(length)


def sha(b):
    return hashlib.sha256(b).hexdigest()


class Bytes(unittest.TestCase):
    def test_whole_files_and_slices_match_the_server(self):
        small = slice_of("small.bin", 0, 3_000_000)
        cases = [  # (file, offset, length)
            ("small.bin", 0, None),
            ("small.bin", 1_234_567, 100_000),   # far outside the first window
            ("small.bin", 2_999_990, 10),        # the last bytes
            ("big.bin", GIB4 - 1000, 300_000),  # across the 4 GiB mark
            ("big.bin", GIB4 + (2 << 20) - 5000, None),  # to the end past 4 GiB
        ]
        for scheme in BYTE_SCHEMES + ["ftp-active"]:
            for name, offset, length in cases:
                with self.subTest(scheme=scheme, name=name, offset=offset):
                    base = "ftp" if scheme == "ftp-active" else scheme
                    url = P.url(base, name) + ("?passive=1" if scheme == "ftp-active" else "")
                    args = [url] + ([offset] if offset else []) + ([length] if length is not None else [])
                    r = cat(*args)
                    self.assertEqual(0, r.returncode, r.stderr)
                    if name == "small.bin" and not offset:
                        expected = small
                    else:
                        size = os.path.getsize(os.path.join(P.data, name))
                        expected = slice_of(name, offset, (size - offset) if length is None else length)
                    self.assertEqual(sha(expected), sha(r.stdout))

    def test_odd_names_and_empty_files(self):
        for scheme in BYTE_SCHEMES:
            with self.subTest(scheme=scheme):
                r = cat(P.url(scheme, "sub dir/r;@% é.bin"))
                self.assertEqual(0, r.returncode, r.stderr)
                self.assertEqual(sha(slice_of("sub dir/r;@% é.bin", 0, 70_000)), sha(r.stdout))
                r = cat(P.url(scheme, "empty.bin"))
                self.assertEqual((0, b""), (r.returncode, r.stdout), r.stderr)

    def test_a_cut_connection_resumes_at_the_same_byte(self):
        # The server closes every body after 1 MiB; each new request asks for the bytes from the read position.
        r = cat(P.url("cuthttp", "small.bin"))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(sha(slice_of("small.bin", 0, 3_000_000)), sha(r.stdout))

    def test_a_server_ignoring_range_is_detected_not_spliced(self):
        r = cat(P.url("plainhttp", "small.bin"))  # from the start a whole-file answer is right
        self.assertEqual(sha(slice_of("small.bin", 0, 3_000_000)), sha(r.stdout))
        r = cat(P.url("plainhttp", "small.bin"), 2_000_000, 1000)
        self.assertNotEqual(0, r.returncode)
        self.assertEqual(-3, error_of(r))
        self.assertEqual(b"", r.stdout)

    def test_local_documents_files_are_confined(self):
        docs = ENV["KESTREL_DOCUMENTS"]
        with open(os.path.join(docs, "note one.txt"), "wb") as f:
            f.write(b"inside\n")
        self.assertEqual(b"inside\n", cat("file:///note%20one.txt").stdout)
        for url in ["file:///../../etc/passwd", "file:///%2E%2E/%2E%2E/etc/passwd"]:
            with self.subTest(url=url):
                r = cat(url)
                self.assertNotEqual(0, r.returncode)
                self.assertEqual(b"", r.stdout)


def listing(url, env=None):
    r = run("ksn-ls", url, env=env)
    rows = {}
    for line in r.stdout.decode("utf-8", errors="replace").splitlines():
        t, size, mtime, name = line.split("\t", 3)
        rows[name] = (int(t), int(size), int(mtime))
    return r, rows


class Listings(unittest.TestCase):
    def expected(self, folder):
        out = {}
        for e in os.scandir(os.path.join(P.data, folder)):
            st = e.stat()
            out[e.name] = (2 if e.is_dir() else 1, 0 if e.is_dir() else st.st_size, int(st.st_mtime))
        return out

    def test_listings_agree_with_the_server(self):
        for scheme in ["ftp", "ftps", "sftp", "http", "dav-auth", "https", "smb"]:
            for folder in ["", "sub dir"]:
                with self.subTest(scheme=scheme, folder=folder):
                    url = P.url(scheme, folder) + ("/" if folder else "")
                    r, rows = listing(url)
                    self.assertEqual(0, r.returncode, r.stderr)
                    want = self.expected(folder)
                    self.assertEqual(set(want), set(rows))
                    for name, (t, size, mtime) in want.items():
                        got = rows[name]
                        self.assertEqual((t, size), got[:2], name)
                        # FTP and SFTP listings give the minute; the others the second.
                        coarse = scheme.startswith("ftp") or scheme == "sftp"
                        self.assertLessEqual(abs(got[2] - mtime), 60 if coarse else 1, name)

    def test_ftp_names_in_the_chosen_encoding(self):
        r, rows = listing(P.url("ftp", "latin/") + "?encoding=%d" % LATIN1_INDEX)
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(["café.bin"], list(rows))
        # The entry opens again by the server's own bytes.
        self.assertEqual(b"latin-1 named\n", cat(P.base("ftp") + "/latin/caf%E9.bin").stdout)

    def test_shares_of_an_smb_server(self):
        r, rows = listing("smb://%s127.0.0.1:%d/" % (P.credentials(), P.ports["smbd"]))
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertEqual(2, rows["media"][0])


class Errors(unittest.TestCase):
    def test_each_failure_has_its_own_code(self):
        bad = urllib.parse.quote("wrong", safe="")
        closed = peers.free_port()
        cases = [
            # (what, URL, env, expected error)
            ("ftp password", P.base("ftp").replace(urllib.parse.quote(P.password, safe=""), bad) + "/small.bin", None, -2),
            ("sftp password", P.base("sftp").replace(urllib.parse.quote(P.password, safe=""), bad) + "/small.bin", None, -2),
            ("dav password", P.base("dav-auth").replace(urllib.parse.quote(P.password, safe=""), bad) + "/small.bin", None, -2),
            ("smb password", P.base("smb").replace(urllib.parse.quote(P.password, safe=""), bad) + "/small.bin", None, -2),
            ("ftp missing", P.url("ftp", "nothing.bin"), None, -4),
            ("sftp missing", P.url("sftp", "nothing.bin"), None, -4),
            ("http missing", P.url("http", "nothing.bin"), None, -4),
            ("smb missing", P.url("smb", "nothing.bin"), None, -4),
            ("smb missing share", P.base("smb").replace("/media", "/nosuch") + "/small.bin", None, -4),
            ("unknown host", "http://no-such-host.invalid/x.bin", None, -1),
            ("closed port", "ftp://127.0.0.1:%d/x.bin" % closed, None, -1),
            ("https untrusted", P.url("https", "small.bin"), dict(ENV, KESTREL_CA_FILE="/etc/ssl/certs/ca-certificates.crt"), -5),
            ("ftps untrusted", P.url("ftps", "small.bin"), dict(ENV, KESTREL_CA_FILE="/etc/ssl/certs/ca-certificates.crt"), -5),
        ]
        for what, url, env, code in cases:
            with self.subTest(what):
                r = cat(url, env=env)
                self.assertNotEqual(0, r.returncode)
                self.assertEqual(code, error_of(r), r.stderr)
                self.assertEqual(b"", r.stdout)
        for what, url, code in [("dav list password", P.base("dav-auth").replace(urllib.parse.quote(P.password, safe=""), bad) + "/", -2),
                                ("dav list missing", P.url("http", "no/such/") , -4),
                                ("ftp list password", P.base("ftp").replace(urllib.parse.quote(P.password, safe=""), bad) + "/", -2),
                                ("unknown scheme", "mailto:someone", -1)]:
            with self.subTest(what):
                r, rows = listing(url)
                self.assertEqual((1, code, {}), (r.returncode, error_of(r), rows), r.stderr)

    def test_a_changed_sftp_host_key_is_refused(self):
        env = dict(ENV, KESTREL_DOCUMENTS=tempfile.mkdtemp(prefix="ksn-docs-"))
        try:
            self.assertEqual(0, cat(P.url("sftp", "empty.bin"), env=env).returncode)
            known = os.path.join(env["KESTREL_DOCUMENTS"], ".__InternalData__", "known_hosts")
            with open(known) as f:
                entry = f.read()
            self.assertIn("127.0.0.1", entry)
            # Another server answering at the same place with another key.
            other = os.path.join(env["KESTREL_DOCUMENTS"], "other")
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
            fields = entry.split()
            with open(other + ".pub") as f:
                fields[1:3] = f.read().split()[:2]
            with open(known, "w") as f:
                f.write(" ".join(fields) + "\n")
            r = cat(P.url("sftp", "empty.bin"), env=env)
            self.assertEqual(-5, error_of(r), r.stderr)
        finally:
            shutil.rmtree(env["KESTREL_DOCUMENTS"], ignore_errors=True)


class Engine(unittest.TestCase):
    def test_the_playback_core_decodes_network_sources_as_local_ones(self):
        clip = os.path.join(P.data, "clip.mp4")
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2",
                        "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                        "-c:a", "aac", "-shortest", clip], check=True)
        os.chmod(clip, 0o666)
        tmp = tempfile.mkdtemp(prefix="ksn-probe-")
        try:
            def probe(source):
                pcm = os.path.join(tmp, "a.pcm")
                r = run("engine-probe", "--audio-raw", pcm, source)
                self.assertEqual(0, r.returncode, r.stderr)
                with open(pcm, "rb") as f:
                    audio = sha(f.read())
                # Picture lines are exact; the audio is compared as the PCM that left the ring (its line cuts
                # follow the decoder's timing).
                return [l for l in r.stdout.decode().splitlines() if l.startswith("0,")], audio
            local = probe(clip)
            self.assertGreater(len(local[0]), 40)
            for scheme in ["http", "ftp", "sftp", "smb"]:
                with self.subTest(scheme=scheme):
                    self.assertEqual(local, probe(P.url(scheme, "clip.mp4")))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
