#!/usr/bin/env python3
"""The loopback HLS server against real clients: curl for the answers, ffprobe/ffmpeg for the playlists and the
segments, GStreamer's playbin for playing the stream to its end. The server runs in hls-serve on free ports."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.request

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests/tools"))
SERVE = os.path.join(TOOLS, "hls-serve")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=120)


class Server:
    def __init__(self, path, core=False, port=0):
        self.proc = subprocess.Popen([SERVE, path, str(port)] + (["--core"] if core else []), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"port=(\d+) subtitle=(\d+) segments=(\d+) path=(/[0-9a-f]{32}) url=(\S+)$", line.strip())
        if not m:
            self.proc.kill()
            raise RuntimeError("hls-serve: " + line)
        self.port, self.subport, self.segments = (int(g) for g in m.groups()[:3])
        self.session = m.group(4)
        self.player_url = m.group(5)  # as the system player is handed it

    def url(self, path, port=None, own=True):
        """The stream's path (under its own name, as the playlists give it), or with `own` False the path as is."""
        return f"http://127.0.0.1:{port or self.port}{self.session if own else ''}{path}"

    def get(self, path, port=None, own=True):
        with urllib.request.urlopen(self.url(path, port, own), timeout=30) as r:
            return r.status, dict(r.headers), r.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=20)
        self.proc.stdout.close()


def status_of(server, path, port=None, own=True):
    try:
        return server.get(path, port, own)[0]
    except urllib.error.HTTPError as e:
        return e.code


def still_open(s):
    """Whether the peer has not closed a non-blocking socket that it never sent anything on."""
    try:
        return s.recv(1, socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def open_sockets(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def gst_play(url, prefix=()):
    return subprocess.run([*prefix, "gst-launch-1.0", "-m", "playbin", "uri=" + url, "video-sink=fakesink",
                           "audio-sink=fakesink"], capture_output=True, text=True, timeout=180)


class HlsServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="kestrel-hls-")
        # 12 s of H.264 with B-frames and a key frame every 2 s, AAC sound and a text subtitle track.
        cls.srt = os.path.join(cls.dir, "subs.srt")
        with open(cls.srt, "w") as f:
            f.write("1\n00:00:01,000 --> 00:00:02,500\nfirst line\n\n2\n00:00:07,000 --> 00:00:08,000\nsecond\n\n")
        cls.mp4 = os.path.join(cls.dir, "src.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440",
               "-i", cls.srt, "-t", "12", "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "libx264", "-g", "50",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", cls.mp4)
        cls.server = Server(cls.mp4)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_playlists_answers_and_syntax(self):
        status, headers, body = self.server.get("/a.m3u8")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/x-mpegURL")
        self.assertEqual(int(headers["Content-Length"]), len(body))
        self.assertEqual(headers["Server"], "webserver/1.0")
        self.assertEqual(headers["Connection"], "close")
        self.assertRegex(headers["Date"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
        text = body.decode()
        self.assertNotIn("\0", text)
        self.assertIn('CODECS="avc1.', text)
        self.assertIn(',SUBTITLES="subs"', text)  # the attribute list is comma-separated
        media = self.server.get("/b.m3u8")[2].decode()
        durations = [float(d) for d in re.findall(r"#EXTINF:([\d.]+),\n", media)]
        self.assertEqual(len(durations), self.server.segments)
        self.assertAlmostEqual(sum(durations), 6.0, delta=0.1)  # half the file's 12 s
        target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", media).group(1))
        self.assertGreaterEqual(target, max(durations))
        self.assertTrue(media.endswith("#EXT-X-ENDLIST\n"))
        subs = self.server.get("/subtitle.m3u8")[2].decode()
        self.assertIn("#EXT-X-PLAYLIST-TYPE:VOD", subs)
        self.assertEqual(subs.count(".webvtt"), self.server.segments)

    def test_ffprobe_reads_the_stream_at_half_time(self):
        out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name",
                              "-of", "default=nw=1", self.server.url("/a.m3u8")],
                             capture_output=True, text=True, timeout=120, check=True).stdout
        self.assertIn("codec_name=h264", out)
        self.assertAlmostEqual(float(re.search(r"duration=([\d.]+)", out).group(1)), 6.0, delta=0.2)

    def test_segments_carry_the_source_video_unchanged(self):
        cat = os.path.join(self.dir, "cat.ts")
        with open(cat, "wb") as f:
            for k in range(self.server.segments):
                status, headers, body = self.server.get(f"/a/a-{k}.ts")
                self.assertEqual(headers["Content-Type"], "video/MP2T")
                first = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "packet=flags", "-read_intervals", "%+#1", "-of", "csv=p=0", "-"],
                                       input=body, capture_output=True, timeout=60).stdout.decode()
                self.assertTrue(first.startswith("K"), f"segment {k} starts with a key frame")
                f.write(body)

        # The muxer adds access unit delimiters; the pictures' data is compared without them.
        def es(path, bsf):
            data = subprocess.run(["ffmpeg", "-nostdin", "-v", "fatal", "-i", path, "-map", "0:v", "-c", "copy",
                                   "-bsf:v", bsf, "-f", "h264", "-"], capture_output=True, timeout=120).stdout
            return hashlib.md5(data).hexdigest()

        self.assertEqual(es(cat, "filter_units=remove_types=9"),
                         es(self.mp4, "h264_mp4toannexb,filter_units=remove_types=9"))
        # Times are halved: the packets span half the file.
        pts = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0", cat],
                             capture_output=True, text=True, timeout=60).stdout.split()
        times = [float(t.strip(",")) for t in pts if t.strip(",") not in ("", "N/A")]
        self.assertAlmostEqual(max(times) - min(times), 6.0, delta=0.2)

    def test_gstreamer_plays_to_the_end(self):
        if not shutil.which("gst-launch-1.0"):
            self.skipTest("gst-launch-1.0 missing")
        r = gst_play(self.server.url("/a.m3u8"))
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertIn("eos", r.stdout.lower())
        self.assertNotIn("ERROR", r.stderr)

    def test_webvtt_segments(self):
        status, headers, body = self.server.get("/0.webvtt", self.server.subport)
        self.assertEqual(headers["Content-Type"], "text/VTT")
        text = body.decode()
        self.assertTrue(text.startswith("WEBVTT\n\n"))
        self.assertIn("line:0% align:start", text)  # the hidden placeholder cue
        self.assertNotIn("%%", text)

    def test_bad_requests_get_errors_and_the_server_goes_on(self):
        for path in ["/a/a-99999.ts", "/a/a--1.ts", f"/a/a-{self.server.segments}.ts", "/-1.webvtt",
                     "/99999999999.webvtt", "/../../etc/passwd", "/" + "a" * 3000 + ".ts", "/nothing"]:
            self.assertEqual(status_of(self.server, path), 404, path)
        # Another program on the machine, which was not handed the stream's URL: every path of the stream, without
        # its name or under another, is refused on both ports.
        other = "/" + ("0" if self.server.session[1] != "0" else "1") + self.server.session[2:]
        for path, port in [("/a.m3u8", None), ("/b.m3u8", None), ("/subtitle.m3u8", None), ("/a/a-0.ts", None),
                           ("/0.webvtt", self.server.subport), (self.server.session, None)]:
            self.assertEqual(status_of(self.server, path, port, own=False), 404, path)
            self.assertEqual(status_of(self.server, other + path, port, own=False), 404, other + path)
        # A line longer than the limit, and a client that sends half a line and goes away.
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET /" + b"x" * 6000 + b" HTTP/1.1\r\n\r\n")
            self.assertIn(b" 400 ", s.recv(100))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(b"GET " + self.server.session.encode() + b"/a.m3")
        self.assertEqual(status_of(self.server, "/a.m3u8"), 200)

    def test_hundred_connections_at_once_are_served_in_turn(self):
        results = []

        def fetch():
            results.append(status_of(self.server, "/b.m3u8"))

        threads = [threading.Thread(target=fetch) for _ in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(results.count(200), 100)

    def test_listens_on_loopback_only(self):
        out = subprocess.run(["ss", "-Htln", f"sport = :{self.server.port}"], capture_output=True, text=True).stdout
        addrs = re.findall(r"\s(\S+):%d\s" % self.server.port, out)
        self.assertTrue(addrs)
        for a in addrs:
            self.assertEqual(a, "127.0.0.1")

    def test_silent_clients_do_not_hold_up_the_player(self):
        # Another local program opens connections and sends nothing. Each request of the player is answered while
        # the silent connections opened before it are still held: it waits behind none of them.
        def crowd(n):
            held = []
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
                s.setblocking(False)
                held.append(s)
            return held

        for path in ["/a.m3u8", "/b.m3u8", "/a/a-0.ts"]:
            held = crowd(20)
            try:
                self.assertEqual(self.server.get(path)[0], 200, path)
                self.assertTrue(any(still_open(s) for s in held), path)
            finally:
                for s in held:
                    s.close()

        # What they may hold is bounded: of 60 at once the server keeps at most a few dozen, and it closes each.
        held = crowd(60)
        try:
            self.assertLessEqual(max(open_sockets(self.server.proc.pid) for _ in range(20)), 40)
            for s in held:
                waited = 0
                while still_open(s) and waited < 600:
                    waited += 1
                    threading.Event().wait(0.1)
                self.assertFalse(still_open(s))
        finally:
            for s in held:
                s.close()

        # GStreamer plays the stream to its end while the program keeps 20 silent connections open (each one the
        # server drops opened again within half a second).
        if not shutil.which("gst-launch-1.0"):
            return
        stop = threading.Event()

        def renew():
            held = []
            while not stop.is_set():
                for s in [s for s in held if not still_open(s)]:
                    held.remove(s)
                    s.close()
                try:
                    held += crowd(20 - len(held))
                except OSError:
                    pass
                stop.wait(0.5)
            for s in held:
                s.close()

        t = threading.Thread(target=renew)
        t.start()
        try:
            r = gst_play(self.server.player_url)
        finally:
            stop.set()
            t.join(30)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertIn("eos", r.stdout.lower())
        self.assertNotIn("ERROR", r.stderr)


class HlsIpv6LoopbackTest(unittest.TestCase):
    def test_a_program_on_ipv6_loopback_gets_no_request(self):
        # With the stock hosts file "localhost" is ::1 first. Another program listens on [::1] at the stream's port;
        # the player, handed the stream's URL, must never reach it. The player runs in a mount namespace of its own
        # with that hosts file.
        if not shutil.which("gst-launch-1.0") or not shutil.which("unshare") or os.geteuid() != 0:
            self.skipTest("needs gst-launch-1.0, unshare and root")
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace here")
        d = tempfile.mkdtemp(prefix="kestrel-hls-v6-")
        mp4 = os.path.join(d, "v.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "4", "-c:v", "libx264", "-g", "25",
               "-pix_fmt", "yuv420p", mp4)
        # A port free on [::1] whose IPv4 port and the next one are free too (the server takes both).
        server = None
        for _ in range(5):
            try:
                other = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
                other.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                other.bind(("::1", 0))
            except OSError:
                shutil.rmtree(d, ignore_errors=True)
                self.skipTest("no IPv6 loopback")
            other.listen(16)
            port = other.getsockname()[1]
            try:
                server = Server(mp4, port=port)
                break
            except RuntimeError:
                other.close()
        self.assertIsNotNone(server)
        received = []

        def listen():
            other.settimeout(0.2)
            while other.fileno() >= 0:
                try:
                    c, _ = other.accept()
                except socket.timeout:
                    continue
                except OSError:
                    return
                c.settimeout(5)
                try:
                    received.append(c.recv(4096))
                except OSError:
                    received.append(b"")
                c.close()

        t = threading.Thread(target=listen)
        t.start()
        try:
            hosts = os.path.join(d, "hosts")
            with open(hosts, "w") as f:
                f.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
            try:
                r = gst_play(server.player_url,
                             ["unshare", "-m", "sh", "-c", f"mount --bind {hosts} /etc/hosts && exec \"$0\" \"$@\""])
            finally:
                server.close()
            self.assertEqual(received, [])
            self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr[-2000:])
            self.assertIn("eos", r.stdout.lower())
        finally:
            other.close()
            t.join(10)
            shutil.rmtree(d, ignore_errors=True)


class HlsEmbeddedSubtitleTest(unittest.TestCase):
    def test_embedded_cues_reach_webvtt_at_half_time(self):
        d = tempfile.mkdtemp(prefix="kestrel-hls-sub-")
        try:
            srt = os.path.join(d, "s.srt")
            with open(srt, "w") as f:
                f.write("1\n00:00:01,000 --> 00:00:02,500\nfirst line\n\n2\n00:00:07,000 --> 00:00:08,000\nsecond\n\n")
            mp4 = os.path.join(d, "sub.mp4")
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i", "sine", "-i", srt,
                   "-t", "10", "-map", "0:v", "-map", "1:a", "-map", "2:s", "-c:v", "libx264", "-g", "50",
                   "-pix_fmt", "yuv420p", "-c:a", "aac", "-c:s", "mov_text", mp4)
            server = Server(mp4, core=True)
            try:
                # The cues come from the file as the video segments are made.
                for k in range(server.segments):
                    server.get(f"/a/a-{k}.ts")
                vtt = "".join(server.get(f"/{k}.webvtt", server.subport)[2].decode() for k in range(server.segments))
            finally:
                server.close()
            self.assertIn("00:00:00.500 --> ", vtt)
            self.assertIn("first line\n\n", vtt)
            self.assertIn("00:00:03.500 --> ", vtt)
            self.assertIn("second\n\n", vtt)
            # Every WebVTT segment parses.
            seg = os.path.join(d, "0.vtt")
            with open(seg, "w") as f:
                f.write(vtt.split("WEBVTT")[1].join(["WEBVTT", ""]))
            out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                                  seg], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("0.5", out.stdout)
        finally:
            shutil.rmtree(d, ignore_errors=True)


def video_es_md5(path, bsf):
    data = subprocess.run(["ffmpeg", "-nostdin", "-v", "fatal", "-i", path, "-map", "0:v", "-c", "copy",
                           "-bsf:v", bsf, "-f", "h264", "-"], capture_output=True, timeout=120).stdout
    return hashlib.md5(data).hexdigest()


class HlsAviTest(unittest.TestCase):
    def test_avi_with_b_frames_is_retimed_without_losing_a_picture(self):
        # libx264's own B-frame layout (3 B pictures, the middle one a reference), as most AVI files carry it.
        d = tempfile.mkdtemp(prefix="kestrel-hls-avi-")
        try:
            avi = os.path.join(d, "src.avi")
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "6", "-c:v", "libx264", "-g", "25",
                   "-pix_fmt", "yuv420p", avi)
            server = Server(avi)
            try:
                cat = os.path.join(d, "cat.ts")
                with open(cat, "wb") as f:
                    for k in range(server.segments):
                        f.write(server.get(f"/a/a-{k}.ts")[2])
            finally:
                server.close()
            self.assertEqual(video_es_md5(cat, "filter_units=remove_types=9"),
                             video_es_md5(avi, "filter_units=remove_types=9"))
            # Every picture decodes, and the presentation times are those of a picture sequence at half time:
            # each once, one frame (half of 40 ms at 90 kHz) apart.
            packets = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                      "packet=pts,dts", "-of", "csv=p=0", cat],
                                     capture_output=True, text=True, timeout=60, check=True).stdout.split()
            pts = sorted(int(line.split(",")[0]) for line in packets)
            self.assertEqual(150, len(pts))
            steps = {b - a for a, b in zip(pts, pts[1:])}
            self.assertEqual({1800}, steps, sorted(steps))
            for line in packets:
                p, dts = (int(x) for x in line.split(",")[:2])
                self.assertGreaterEqual(p, dts)
        finally:
            shutil.rmtree(d, ignore_errors=True)


class HlsTableTest(unittest.TestCase):
    def test_mpegts_gets_uniform_ten_second_segments(self):
        d = tempfile.mkdtemp(prefix="kestrel-hls-ts-")
        try:
            ts = os.path.join(d, "src.ts")
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-t", "25", "-c:v", "libx264",
                   "-pix_fmt", "yuv420p", ts)
            server = Server(ts)
            try:
                media = server.get("/b.m3u8")[2].decode()
                self.assertEqual([round(float(x), 2) for x in re.findall(r"#EXTINF:([\d.]+),", media)],
                                 [5.0, 5.0, 2.5])
                self.assertIn("#EXT-X-TARGETDURATION:11\n", media)
            finally:
                server.close()
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_a_taken_port_is_refused(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen(1)
            port = s.getsockname()[1]
            r = subprocess.run([SERVE, "/dev/null", str(port)], stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main()
