"""The web share against real clients: curl (ranges, methods, uploads, traversal), wget resume, and raw sockets for
what browsers never send."""
import calendar
import email.utils
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../WIFIView"))
from bonjour_search_peer_test import Namespace, missing_tools  # noqa: E402
from sharehost import SHARE_HOST, ShareHost, lock_folder, sha256_bytes, sha256_file  # noqa: E402

HOST = None
DATA = os.urandom(1000)


def setUpModule():
    global HOST
    HOST = ShareHost()
    HOST.write("file.bin", DATA)
    HOST.write("Movies/b.mp4", os.urandom(5000))


def tearDownModule():
    HOST.stop()


def curl(*args, check=True):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError(f"curl {args} failed: {r.stderr.decode()}")
    return r


def curl_status(*args):
    r = curl("-o", "/dev/null", "-w", "%{http_code}", *args, check=False)
    return int(r.stdout or 0)


class Raw:
    def __init__(self, host=None, source="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.settimeout(5)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", (host or HOST).http_port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def response(self, to_head=False):
        """Status, headers and body of one response (of a HEAD request: no body); None when the server closed
        first."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
        length = 0 if to_head else int(headers.get("content-length", 0))
        while len(self.buf) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        body, self.buf = self.buf[:length], self.buf[length:]
        return int(lines[0].split()[1]), headers, body

    def closed(self):
        self.sock.settimeout(5)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except TimeoutError:  # still open after a long wait
            return False

    def close(self):
        self.sock.close()


class Core(unittest.TestCase):
    def test_get_head_and_headers(self):
        r = curl("-D", "-", HOST.url("file.bin"))
        head, body = r.stdout.split(b"\r\n\r\n", 1)
        self.assertEqual(body, DATA)
        self.assertIn(b"Content-Type: application/attachment", head)
        self.assertIn(b"Accept-Ranges: bytes", head)
        date = re.search(rb"Date: (.*)\r", head).group(1).decode()
        self.assertIsNotNone(email.utils.parsedate_to_datetime(date))
        h = curl("-I", HOST.url("file.bin")).stdout
        strip = lambda text: sorted(l for l in text.split(b"\r\n") if l and not l.startswith(b"Date"))  # noqa: E731
        self.assertEqual(strip(h), strip(head))
        # An empty file is a file too.
        HOST.write("empty.txt", b"")
        r = curl("-D", "-", HOST.url("empty.txt")).stdout
        self.assertTrue(r.startswith(b"HTTP/1.1 200"))
        self.assertIn(b"Content-Length: 0", r)

    def test_ranges(self):
        cases = [("0-99", DATA[:100], "bytes 0-99/1000"), ("-100", DATA[900:], "bytes 900-999/1000"),
                 ("900-", DATA[900:], "bytes 900-999/1000"), ("900-5000", DATA[900:], "bytes 900-999/1000"),
                 ("5", DATA[5:6], "bytes 5-5/1000")]
        for spec, expect, content_range in cases:
            with self.subTest(range=spec):
                raw = Raw()
                raw.send(f"GET /file.bin HTTP/1.1\r\nHost: x\r\nRange: bytes={spec}\r\n\r\n".encode())
                status, headers, body = raw.response()
                self.assertEqual((status, headers["content-range"], body), (206, content_range, expect))
                raw.close()
        for spec in ("bytes=0-9,5-14", "bytes=2000-2100", "items=0-9", "bytes=abc", "bytes=-0", "bytes=5-2"):
            with self.subTest(range=spec):
                raw = Raw()
                raw.send(f"GET /file.bin HTTP/1.1\r\nRange: {spec}\r\n\r\n".encode())
                status, _, body = raw.response()
                self.assertEqual((status, body), (200, DATA))
                raw.close()

    def test_multipart_ranges(self):
        raw = Raw()
        raw.send(b"GET /file.bin HTTP/1.1\r\nRange: bytes=0-9,20-29\r\n\r\n")
        status, headers, body = raw.response()
        self.assertEqual(status, 206)
        boundary = headers["content-type"].split("boundary=")[1]
        self.assertEqual(len(body), int(headers["content-length"]))
        parts = body.split(b"--" + boundary.encode())
        self.assertEqual(parts[-1], b"--\r\n")
        got = [p.split(b"\r\n\r\n", 1) for p in parts[1:-1]]
        self.assertEqual([g[1][:-2] if g[1].endswith(b"\r\n") else g[1] for g in got], [DATA[0:10], DATA[20:30]])
        self.assertIn(b"Content-Range: bytes 20-29/1000", got[1][0])
        # The connection serves the next request after the whole reply.
        raw.send(b"GET /file.bin HTTP/1.1\r\n\r\n")
        self.assertEqual(raw.response()[2], DATA)
        raw.close()

    def test_protocol_errors(self):
        raw = Raw()
        raw.send(b"GET / HTTP/1.0\r\n\r\n")
        self.assertEqual(raw.response()[0], 505)
        raw.send(b"GET /file.bin HTTP/1.1\r\n\r\n")  # still open
        self.assertEqual(raw.response()[2], DATA)
        raw.send(b"GET /nothing/favicon.ico HTTP/1.1\r\n\r\n")
        self.assertEqual(raw.response()[0], 404)
        raw.close()
        for request, status in ((b"PUT /x HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 405),
                                (b"DELETE /file.bin HTTP/1.1\r\n\r\n", 405),
                                (b"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400),
                                (b"POST / HTTP/1.1\r\n\r\n", 400), (b"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400),
                                (b"GET / HTTP/1.1\r\nbad header line\r\n\r\n", 400), (b"GARBAGE\r\n\r\n", 400)):
            with self.subTest(request=request):
                raw = Raw()
                raw.send(request)
                self.assertEqual(raw.response()[0], status)
                self.assertTrue(raw.closed())
                raw.close()

    def test_connection_close_ends_the_connection_after_the_reply(self):
        for request, status, body in ((b"GET /file.bin HTTP/1.1\r\n", 200, DATA),
                                      (b"HEAD /file.bin HTTP/1.1\r\n", 200, b""),
                                      (b"GET /nothere HTTP/1.1\r\n", 404, b""),
                                      (b"GET /file.bin HTTP/1.1\r\nRange: bytes=0-9\r\n", 206, DATA[:10])):
            for header in (b"Connection: close", b"connection: Keep-Alive, CLOSE"):
                with self.subTest(request=request, header=header):
                    raw = Raw()
                    raw.send(request + header + b"\r\n\r\n")
                    got = raw.response(to_head=request.startswith(b"HEAD"))
                    self.assertEqual((got[0], got[2]), (status, body))
                    self.assertEqual(got[1].get("connection"), "close")
                    self.assertTrue(raw.closed(), "the connection stayed open")
                    raw.close()
        # Without it the connection serves the next request.
        raw = Raw()
        raw.send(b"GET /file.bin HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
        self.assertEqual(raw.response()[2], DATA)
        raw.send(b"GET /file.bin HTTP/1.1\r\n\r\n")
        self.assertEqual(raw.response()[2], DATA)
        raw.close()

    def test_header_limits(self):
        for count, served in ((99, True), (100, False)):
            raw = Raw()
            raw.send(b"GET /file.bin HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(count)) + b"\r\n")
            r = raw.response()
            self.assertEqual(r is not None and r[0] == 200, served, count)
            raw.close()
        raw = Raw()
        raw.send(b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n")
        self.assertIsNone(raw.response())
        raw.close()

    def test_pipelined_requests_are_answered_in_order(self):
        big = os.urandom(2000000)
        HOST.write("big.bin", big)
        HOST.write("r.bin", b"second")
        for first, status, body in (("GET /big.bin", 200, big), ("HEAD /big.bin", 200, b""),
                                    ("GET /nothing/favicon.ico", 404, b""), ("GET /file.bin", 206, DATA[10:20])):
            with self.subTest(first=first):
                raw = Raw()
                extra = "Range: bytes=10-19\r\n" if status == 206 else ""
                raw.send(f"{first} HTTP/1.1\r\n{extra}\r\nGET /r.bin HTTP/1.1\r\n\r\n".encode())
                got = raw.response(to_head=first.startswith("HEAD"))
                if first.startswith("HEAD"):  # the file's length, and no body
                    self.assertEqual((got[0], got[1]["content-length"]), (200, str(len(big))))
                else:
                    self.assertEqual((got[0], got[2]), (status, body))
                self.assertEqual(raw.response()[::2], (200, b"second"))
                raw.close()

    def test_slow_headers_hold_neither_the_server_nor_a_connection(self):
        # A crowd trickling headers from one address: the excess is refused at once, and a client from elsewhere
        # is answered while the crowd waits.
        crowd = []
        for _ in range(70):
            raw = Raw(source="127.0.0.3")
            raw.send(b"GET / HTTP/1.1\r\nX-Slow: ")
            crowd.append(raw)
        refused = 0
        for raw in crowd:
            raw.sock.settimeout(0.2)
            try:
                data = raw.sock.recv(100)
                self.assertTrue(data.startswith(b"HTTP/1.1 503"), data)
                refused += 1
            except ConnectionResetError:  # refused before the reply could be read
                refused += 1
            except TimeoutError:
                pass  # held: still waiting for its header
        self.assertGreater(refused, 0)
        self.assertEqual(curl(HOST.url("file.bin")).stdout, DATA)
        for raw in crowd:
            raw.close()
        # A header that never ends is dropped when its time is up, however steadily it trickles.
        quick = ShareHost(env={"KESTREL_HTTP_HEADER_TIMEOUT_MS": "1000"})
        try:
            raw = Raw(quick)
            raw.send(b"GET / HTTP/1.1\r\n")
            closed = False
            for i in range(80):
                try:
                    raw.send(b"X-Line-%d: v\r\n" % i)
                    raw.sock.settimeout(0.25)
                    closed = raw.sock.recv(100) == b""
                except TimeoutError:
                    continue
                except (ConnectionResetError, BrokenPipeError):
                    closed = True
                if closed:
                    break
            self.assertTrue(closed, "the server kept waiting for the header")
            raw.close()
            # An ordinary request on the same server is unaffected.
            self.assertEqual(curl(quick.url("")).returncode, 0)
        finally:
            quick.stop()

    def test_traversal_is_not_found(self):
        sibling = HOST.docs + "-old"
        os.makedirs(sibling, exist_ok=True)
        with open(os.path.join(sibling, "x.txt"), "w") as f:
            f.write("sibling")
        HOST.write("locked/in.txt", b"locked")
        lock_folder(HOST, HOST.path("locked"))
        os.symlink(HOST.outside, HOST.path("out-link"))
        try:
            for path in ("/../outside/secret.txt", "/%2e%2e/outside/secret.txt", "/..%2foutside%2fsecret.txt",
                         "/%2e%2e%2f%2e%2e%2fetc%2fhostname", "/../Documents-old/x.txt", "/.__InternalData__/auth.plist",
                         "/.__InternalData__/", "/%2e__InternalData__/auth.plist", "/locked/in.txt", "/locked/",
                         "/out-link/secret.txt", "/a%00b", "/%ff%fe"):
                with self.subTest(path=path):
                    self.assertEqual(curl_status("--path-as-is", "http://127.0.0.1:%d%s" % (HOST.http_port, path)), 404)
            page = curl(HOST.url()).stdout.decode()
            self.assertNotIn("locked", page)
            self.assertNotIn("__InternalData__", page)
        finally:
            os.unlink(HOST.path("out-link"))

    def test_wget_resume(self):
        data = os.urandom(3 * 1024 * 1024)
        HOST.write("wget.bin", data)
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "wget.bin")
            with open(out, "wb") as f:
                f.write(data[:1000000])
            r = subprocess.run(["wget", "-q", "-c", "-O", out, HOST.url("wget.bin")], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sha256_file(out), sha256_bytes(data))
        self.assertIn("HTTP Server: 206 GET /wget.bin", HOST.log_text())

    def test_sparse_file_over_4gib_ranges(self):
        size = 5 * 1024 ** 3 + 3
        with open(HOST.path("big.bin"), "wb") as f:
            f.truncate(size)
            f.seek(size - 5)
            f.write(b"tail!")
        try:
            r = curl("-D", "-", "-r", f"{size - 10}-", HOST.url("big.bin")).stdout
            head, body = r.split(b"\r\n\r\n", 1)
            self.assertIn(f"Content-Range: bytes {size - 10}-{size - 1}/{size}".encode(), head)
            self.assertEqual(body, b"\0" * 5 + b"tail!")
            self.assertIn(f"Content-Length: {size}".encode(), curl("-I", HOST.url("big.bin")).stdout)
        finally:
            os.unlink(HOST.path("big.bin"))


class Pages(unittest.TestCase):
    def test_folder_page(self):
        for name in ("Clip10.mp4", "clip2.mp4", "Alpha.mp4", ".hidden"):
            HOST.write(f"page/{name}", b"x" * 500)
        HOST.write("page/two-million.bin", b"\0" * 2000000)
        HOST.write("page/Inbox/x", b"")
        HOST.write("page/<img src=x onerror=alert(1)>#?%.mp4", b"")
        page = curl(HOST.url("page/")).stdout.decode()
        names = re.findall(r'<a href="([^"]*)">', page)
        self.assertEqual(names, ["..", "%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%23%3F%25.mp4", "Alpha.mp4",
                                 "clip2.mp4", "Clip10.mp4", "Inbox/", "two-million.bin"])
        self.assertNotIn("<img", page)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;#?%.mp4", page)
        self.assertIn("<b>       1.9 MB</b>", page)
        self.assertIn("<b>       0.5 KB</b>", page)
        self.assertNotIn(".hidden", page)
        # The escaped link leads back to the file.
        self.assertEqual(curl_status(HOST.url("page/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E%23%3F%25.mp4")), 200)
        # A folder named without "/" shows the containing folder.
        self.assertIn('href="page/"', curl(HOST.url("page")).stdout.decode())

    def test_a_path_that_names_nothing_is_not_found(self):
        HOST.write("here/a.bin", b"a")
        for path, status in (("/nothere", 404), ("/nothere/", 404), ("/etc/hostname", 404), ("/here/missing.mp4", 404),
                             ("/nothere/a.bin", 404), ("/", 200), ("/here/", 200), ("/here", 200), ("/here/a.bin", 200)):
            with self.subTest(path=path):
                self.assertEqual(curl_status("--path-as-is", "http://127.0.0.1:%d%s" % (HOST.http_port, path)), status)
        # Not found leaves the connection open for the next request.
        raw = Raw()
        raw.send(b"GET /nothere HTTP/1.1\r\n\r\n")
        self.assertEqual(raw.response()[0], 404)
        raw.send(b"GET /here/a.bin HTTP/1.1\r\n\r\n")
        self.assertEqual(raw.response()[::2], (200, b"a"))
        raw.close()


    def test_dates_in_the_locale_medium_date_and_short_time(self):
        for locale, shown in (("en_US.UTF-8", "Mar 7, 2024, 9:05\u202fAM"), ("de_DE.UTF-8", "07.03.2024, 09:05"),
                              ("fr_FR.UTF-8", "7 mars 2024, 09:05")):
            with self.subTest(locale=locale):
                host = ShareHost(env={"LC_ALL": locale, "LANG": locale, "TZ": "UTC"})
                try:
                    when = calendar.timegm((2024, 3, 7, 9, 5, 30))
                    os.utime(host.write("d/when.bin", b"x"), (when, when))
                    page = curl(host.url("d/")).stdout.decode()
                    self.assertEqual(re.findall(r'&nbsp;<font size = "2">([^<]*)</font>', page), [shown])
                finally:
                    host.stop()


class Uploads(unittest.TestCase):
    def upload(self, path, local, filename=None):
        spec = f"file=@{local}" + (f";filename={filename}" if filename else "")
        r = curl("-w", "\n%{http_code}", "-F", spec, HOST.url(path), check=False)
        *body, status = r.stdout.split(b"\n")
        return int(status), b"\n".join(body).decode()

    def test_curl_form_upload(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "clip one.bin")
            # Bytes that look like the multipart framing must come through unchanged.
            data = os.urandom(200000) + b"\r\n--\r\n--------------------------x" + os.urandom(300000)
            with open(src, "wb") as f:
                f.write(data)
            status, page = self.upload("Movies/", src)
            self.assertEqual(status, 200)
            self.assertEqual(sha256_file(HOST.path("Movies", "clip one.bin")), sha256_bytes(data))
            self.assertIn("clip%20one.bin", page)
            # A second upload of the name keeps both.
            status, page = self.upload("Movies/", src)
            self.assertIn("clip one (1).bin", page)
            self.assertTrue(os.path.exists(HOST.path("Movies", "clip one (1).bin")))
            # Names never choose the folder.
            status, _ = self.upload("Movies/", src, filename="../../evil")
            self.assertEqual(status, 200)
            self.assertTrue(os.path.exists(HOST.path("Movies", "evil")))
            self.assertFalse(os.path.exists(os.path.join(HOST.base, "evil")))
            for hostile in (".__InternalData__", "..", ".profile"):
                status, page = self.upload("", src, filename=hostile)
                self.assertEqual(status, 400, hostile)
                self.assertIn("cannot be stored", page)
            self.assertFalse(os.path.isfile(HOST.path(".__InternalData__")))
            HOST.write("locked2/x", b"")
            lock_folder(HOST, HOST.path("locked2"))
            status, _ = self.upload("locked2/", src)
            self.assertEqual(status, 404)
            self.assertEqual(os.listdir(HOST.path("locked2")), ["x"])
            # An empty file is stored empty; no stray temporary files stay behind.
            empty = os.path.join(tmp, "empty.dat")
            open(empty, "wb").close()
            self.assertEqual(self.upload("", empty)[0], 200)
            self.assertEqual(os.path.getsize(HOST.path("empty.dat")), 0)
            self.assertEqual([n for n in os.listdir(HOST.path("Movies")) if ".upload-" in n], [])

    def test_upload_that_cannot_be_written_is_not_success(self):
        limited = ShareHost(fsize_limit=1000000)
        try:
            with tempfile.NamedTemporaryFile() as src:
                src.write(os.urandom(3000000))
                src.flush()
                r = curl("-w", "\n%{http_code}", "-F", f"file=@{src.name};filename=big.bin",
                         limited.url(""), check=False)
                self.assertNotEqual(r.stdout.split(b"\n")[-1], b"200")
                self.assertIn(b"Upload failed", r.stdout)
                self.assertFalse(os.path.exists(limited.path("big.bin")))
                self.assertEqual([n for n in os.listdir(limited.docs) if ".upload-" in n], [])
        finally:
            limited.stop()


class Load(unittest.TestCase):
    def test_twenty_clients_and_vanishing_ones(self):
        errors = []

        def client(i):
            try:
                data = os.urandom(200000 + i)
                boundary = "b0undary%d" % i
                body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"load{i}.bin\"\r\n"
                        f"\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
                req = urllib.request.Request(HOST.url("load/"), data=body, method="POST",
                                             headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
                os.makedirs(HOST.path("load"), exist_ok=True)
                with urllib.request.urlopen(req, timeout=60) as r:
                    r.read()
                with urllib.request.urlopen(HOST.url(f"load/load{i}.bin"), timeout=60) as r:
                    got = r.read()
                if got != data:
                    errors.append(f"client {i}: bytes differ")
            except Exception as e:  # noqa: BLE001
                errors.append(f"client {i}: {e!r}")

        os.makedirs(HOST.path("load"), exist_ok=True)
        threads = [threading.Thread(target=client, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(errors, [])

        HOST.write("vanish.bin", os.urandom(8 * 1024 * 1024))
        baseline = HOST.wait_idle()  # once the clients above have all gone
        for i in range(200):
            s = socket.create_connection(("127.0.0.1", HOST.http_port), timeout=5)
            if i % 2:
                s.sendall(b"GET /vanish.bin HTTP/1.1\r\n\r\n")
                s.recv(65536)
            else:
                s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n--b\r\nContent-Disposition: form-data;"
                          b" name=\"file\"; filename=\"gone.bin\"\r\n\r\npartial")
                time.sleep(0.002)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        self.assertLessEqual(HOST.wait_fds(baseline), baseline)
        self.assertFalse(os.path.exists(HOST.path("gone.bin")))
        self.assertEqual([n for n in os.listdir(HOST.docs) if ".upload-" in n], [])
        self.assertEqual(curl_status(HOST.url("file.bin")), 200)


@unittest.skipIf(os.geteuid() != 0, "network namespaces need root: publication test skipped")
@unittest.skipIf(missing_tools() + ([] if shutil.which("avahi-browse") else ["avahi-browse"]),
                 "missing avahi tools: publication test skipped")
class Publication(unittest.TestCase):
    def test_published_with_its_port_and_txt_record(self):
        ns = Namespace()
        docs = tempfile.mkdtemp(prefix="kestrel-publish-")
        server = None
        try:
            env = dict(ns.env(), KESTREL_DOCUMENTS=docs, KESTREL_SHARE_TXT="path=/;note=two words")
            server = subprocess.Popen(["ip", "netns", "exec", ns.name, SHARE_HOST, docs, "0", "0"], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            ports = dict(server.stdout.readline().decode().split() for _ in range(2))
            found = []
            deadline = time.time() + 30
            while not found and time.time() < deadline:
                out = ns.run("avahi-browse", "-rpt", "_http._tcp").stdout
                found = [line.split(";") for line in out.splitlines()
                         if line.startswith("=") and ";IPv4;" in line and line.split(";")[8] == ports["http"]]
            self.assertTrue(found, "the web share was not published")
            self.assertEqual(sorted(re.findall(r'"([^"]*)"', found[0][9])), ["note=two words", "path=/"])
        finally:
            if server:
                server.terminate()
                server.wait(10)
            ns.close()
            shutil.rmtree(docs, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
