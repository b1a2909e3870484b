"""The real `kestrel` program playing network files as a user meets them, in its window on an X server of the test's
own (openbox) and driven by real pointer and key events, against servers the test starts on loopback: Python's
http.server (no byte ranges), nginx (whose access log counts the requests), the peers' small HTTP server stalling
mid-file and then killed, and vsftpd with a sparse 3 GiB file.

- A server without byte ranges plays from the Streaming URL screen in the default and the software mode, and in every
  mode of the playback object; what nothing can play is said on screen.
- A network file is fetched once in the mode that plays it, not once per probe.
- A server killed mid-stream is a read error, not the end: the player says so and stays usable.
- A server that stops sending mid-file (the connection left open), or that sends noise in place of the rest of the
  file, is a read error too, in the default, the software and the hybrid mode: the player pauses where the good bytes
  ended and says so.
- Closing and quitting during a stalled stream return while the server still stalls.
- An FTP file of 3 GiB plays past 2 GiB after a seek, to its end, from the FTP browser and from the command line.
- The alert of a file that broke off or did not open goes when another program hands over the next file.
- Addresses on the command line play; a user's own ~/Documents/Inbox file plays in place and a folder named Inbox at
  the library root is listed (a fresh home, the default Documents folder).

Screenshots go to <build>/screenshots/netplay/."""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import peers  # noqa: E402
from kestrel_gui import BUILD, KESTREL, Kestrel, XServer, wait_for  # noqa: E402
from ports import free_port  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
USER = "ksnetplay"
PASSWORD = "n@t:p w"
READ_ERROR = "Reading from the network failed."
CANNOT_PLAY = "This file cannot be played."
GIB = 1 << 30


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, **kw)


def ffmpeg(*args):
    run("ffmpeg", "-nostdin", "-v", "error", "-y", *args)


def handed_over(url):
    """The product-scheme form of an address, as another application hands it over."""
    return "kestrel://?url=" + url


def seconds(label):
    """Seconds of a time label ("01:21", "1:02:03"); -1 for anything else."""
    try:
        return sum(int(p) * 60 ** i for i, p in enumerate(reversed(label.strip("-").split(":"))))
    except ValueError:
        return -1


def region_means(png, rect):
    """Mean red, green and blue (0..1) of a region (x, y, w, h) of a screenshot."""
    x, y, w, h = rect
    out = run("convert", png, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-format",
              "%[fx:mean.r] %[fx:mean.g] %[fx:mean.b]", "info:").stdout.decode()
    return [float(v) for v in out.split()]


def sparse_mp4(src, dst, size):
    """A copy of a fast-start MP4 `size` bytes long: a hole of zeros (sparse on disk) is put into its media data at
    the middle chunk, and every chunk offset after it moves by the hole's length. The first half of the clip lies
    in the first bytes, the second half past size - (half the clip): only reads past 2 GiB bring it."""
    with open(src, "rb") as f:
        data = bytearray(f.read())
    top, i = {}, 0
    while i < len(data):
        length, kind = struct.unpack(">I4s", data[i:i + 8])
        top[kind] = (i, length)
        i += length
    fields = []

    def walk(start, end):
        j = start
        while j + 8 <= end:
            length, kind = struct.unpack(">I4s", data[j:j + 8])
            if length < 8:
                return
            if kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl"):
                walk(j + 8, j + length)
            elif kind in (b"stco", b"co64"):
                width = 4 if kind == b"stco" else 8
                count = struct.unpack(">I", data[j + 12:j + 16])[0]
                fields.extend((j + 16 + n * width, width) for n in range(count))
            j += length

    walk(top[b"moov"][0] + 8, sum(top[b"moov"]))
    assert top[b"moov"][0] < top[b"mdat"][0], "needs a fast-start file"
    value = lambda pos, width: struct.unpack(">I" if width == 4 else ">Q", data[pos:pos + width])[0]
    offsets = sorted(value(p, w) for p, w in fields)
    split = offsets[len(offsets) // 2]
    hole = size - len(data)
    for pos, width in fields:
        v = value(pos, width)
        if v >= split:
            struct.pack_into(">I" if width == 4 else ">Q", data, pos, v + hole)
    mdat_at, mdat_len = top[b"mdat"]
    struct.pack_into(">I", data, mdat_at, mdat_len + hole)
    with open(dst, "wb") as f:
        f.write(data[:split])
        f.seek(split + hole)
        f.write(data[split:])
    return split + hole


class HttpPeer:
    """tests/peers/http_server.py on the media folder, in a process of its own that the test may kill."""

    def __init__(self, root, *args):
        fd, self.log = tempfile.mkstemp(prefix="kestrel-netplay-peer-", suffix=".log")
        with os.fdopen(fd, "w") as log:
            self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "peers", "http_server.py"), root,
                                          *args], stdout=subprocess.PIPE, stderr=log, text=True)
        self.port = int(self.proc.stdout.readline())

    def stalls(self, name):
        """How many responses for `name` have reached the point where the server stalls or trickles (its log)."""
        with open(self.log) as f:
            return sum(line.split()[:2] in (["trickling", "/" + name], ["stalling", "/" + name]) for line in f)

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.proc.stdout.close()
        if os.path.exists(self.log):
            os.unlink(self.log)


class NetworkPlay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            raise unittest.SkipTest("needs xdotool and the kestrel program")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the test servers need root")
        cls.x = XServer(1600, 1200)
        cls.peers = peers.Peers(["nginx", "vsftpd"], user=USER, password=PASSWORD)
        cls.homes = []
        try:
            cls.peers.start()
            cls.make_media()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def make_media(cls):
        cls.media = cls.peers.data
        m = cls.media
        # 20 s of a moving picture (red from 10 s on) with a tone, fast start as streamed files are, 1 s key frames;
        # the same with its index at the end; a text file named like a movie.
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
               "color=red:size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
               "sine=frequency=1000:sample_rate=48000:duration=20", "-filter_complex", "[0:v][1:v]concat=n=2:v=1[v]",
               "-map", "[v]", "-map", "2:a", "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac",
               "-movflags", "+faststart", os.path.join(m, "clip.mp4"))
        ffmpeg("-i", os.path.join(m, "clip.mp4"), "-c", "copy", os.path.join(m, "late.mp4"))
        # 20 s whose bytes are spread evenly over its time, for the servers that stall at a share of the bytes.
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=20", "-f", "lavfi", "-i",
               "sine=frequency=1000:sample_rate=48000:duration=20", "-c:v", "libx264", "-g", "25", "-pix_fmt",
               "yuv420p", "-c:a", "aac", "-movflags", "+faststart", os.path.join(m, "steady.mp4"))
        with open(os.path.join(m, "notes.mp4"), "w") as f:
            f.write("not a movie\n" * 20000)
        cls.steady = os.path.getsize(os.path.join(m, "steady.mp4"))
        cls.far = sparse_mp4(os.path.join(m, "clip.mp4"), os.path.join(m, "big3g.mp4"), 3 * GIB)
        for n in os.listdir(m):
            os.chmod(os.path.join(m, n), 0o666)

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        cls.x.close()
        for h in cls.homes:
            shutil.rmtree(h, ignore_errors=True)

    # ---- helpers ----
    def start(self, args=(), decode_mode=None, device="pad"):
        home = tempfile.mkdtemp(prefix="kestrel-netplay-")
        self.homes.append(home)
        docs = os.path.join(home, "Documents")
        os.makedirs(docs)
        fields = ["useAutoHideMenu", "0"] + (["decodeMode", str(decode_mode)] if decode_mode is not None else [])
        run(os.path.join(TOOLS, "store-tool"), docs, "set", *fields)
        # The loopback HLS server on a free port: other programs on this machine may hold the usual one.
        app = Kestrel(self.x, home, device, args=list(args), env={"KESTREL_HLS_PORT": "0"})
        self.addCleanup(app.stop)
        return app

    def shot(self, app, name):
        return app.x.shot("netplay/%s" % name)

    def playing_time(self, app):
        w = app.find("currentTimeLabel")
        return seconds(w["text"]) if w else -1

    def picture_means(self, app, name, pred):
        """Mean colour of the middle of the picture, from screenshots of the screen taken until pred(means) holds
        (a busy machine draws late); the last shot's."""
        def means():
            x, y, w, h = app.wait("player")["visible"]
            return region_means(self.shot(app, name), (x + w // 2 - 40, y + h // 2 - 30, 80, 60))
        seen = []

        def shown():
            seen.append(means())
            return pred(seen[-1])
        wait_for(shown, 60, step=0.25)
        return seen[-1]

    def alert_text(self, app):
        w = app.find("message")
        return w["text"] if w else None

    def drag_seek(self, app, fraction):
        """Drags the seek bar's thumb to a fraction of its track, as a finger does."""
        back, thumb = app.wait("backImage"), app.wait("thumbImage")
        bx, by, bw, bh = back["visible"]
        tx, ty, tw, th = thumb["visible"]
        x0, y0 = tx + tw // 2, ty + th // 2
        x1 = bx + int(fraction * (bw - tw)) + tw // 2
        app.x.xdotool("mousemove", "--sync", str(x0), str(y0), "mousedown", "1")
        for k in range(1, 9):
            app.x.xdotool("mousemove", "--sync", str(x0 + (x1 - x0) * k // 8), str(y0))
        app.x.xdotool("mouseup", "1")
        time.sleep(0.5)

    def nginx_requests(self, name):
        with open(self.peers.nginx_access_log) as f:
            return [line.split() for line in f if line.split()[1:2] == ["/" + name]]

    # ---- the items ----
    def test_a_server_without_byte_ranges(self):
        port = free_port()
        server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1",
                                   "--directory", self.media], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        peers.wait_port(port, server, "http.server")
        url = "http://127.0.0.1:%d/clip.mp4" % port
        # From the Streaming URL screen, in the default mode (the system player's, which needs ranges) and in
        # software: the picture moves and the file does not end at the start.
        for mode, label in ((None, "default"), (2, "software")):
            with self.subTest(mode=label):
                app = self.start(decode_mode=mode)
                app.click("btnWifiView")
                app.click_settled("btnStreamingURL")
                app.click_settled("btnNew")
                # The entry bar comes up with the keyboard in its field.
                app.wait("inputTextField")
                app.type(url)
                app.wait_text("inputTextField", url)
                app.key("Return")
                app.click_settled("urlText", url)
                self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60), app.output()[-3000:])
                self.assertTrue(wait_for(lambda: self.playing_time(app) >= 3, 60), app.output()[-3000:])
                r, g, b = self.picture_means(app, "plain-%s" % label, lambda m: sum(m) > 0.3)
                self.assertGreater(r + g + b, 0.3, "a black picture")
                self.assertNotIn("reached the end", app.output())
                app.stop()
        # Every mode of the playback object opens it (the system player's falls back to software when it must).
        for mode in ("software", "system", "hybrid"):
            with self.subTest(probe=mode):
                env = dict(self.x.env, SDL_AUDIODRIVER="dummy", LIBGL_ALWAYS_SOFTWARE="1", KESTREL_HLS_PORT="0")
                env.pop("QT_QPA_PLATFORM", None)  # the probe draws into a real window
                r = subprocess.run([os.path.join(TOOLS, "play-probe"), url, "--mode", mode, "--seconds", "4",
                                    "--until", "3"],
                                   env=env, capture_output=True, text=True, timeout=120)
                line = next((l for l in r.stdout.splitlines() if l.startswith("played ")), "")
                played = float(line.split("time=")[1].split()[0]) if "time=" in line else 0
                self.assertGreater(played, 2.0, r.stdout + r.stderr[-2000:])
        # What nothing can play is said on screen, and the player goes.
        app = self.start([handed_over("http://127.0.0.1:%d/notes.mp4" % port)])
        self.assertTrue(wait_for(lambda: self.alert_text(app) == CANNOT_PLAY, 60), app.output()[-3000:])
        self.shot(app, "cannot-play")
        self.assertTrue(wait_for(lambda: not app.find("TopViewController"), 60))
        app.click("alertButton0")
        self.assertTrue(wait_for(lambda: app.find("message") is None, 60), "the alert stayed")

    def test_a_network_file_is_fetched_once(self):
        # Played from the command line in the default mode and in software: the fast-start file in one request,
        # the one with its index at the end without asking for any byte range twice.
        for name, mode, most in (("clip.mp4", None, 1), ("clip.mp4", 2, 1), ("late.mp4", None, 3)):
            with self.subTest(name=name, mode=mode):
                open(self.peers.nginx_access_log, "w").close()
                url = "http://127.0.0.1:%d/%s" % (self.peers.ports["nginx"], name)
                app = self.start([handed_over(url)], decode_mode=mode)
                self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60), app.output()[-3000:])
                self.assertTrue(wait_for(lambda: self.playing_time(app) >= 6, 60), app.output()[-3000:])
                app.stop()
                requests = self.nginx_requests(name)
                starts = [r[2] for r in requests]
                self.assertLessEqual(len(requests), most, requests)
                self.assertEqual(len(starts), len(set(starts)), requests)

    def test_a_server_killed_mid_stream_is_a_read_error(self):
        for mode, label in ((None, "default"), (2, "software")):
            with self.subTest(mode=label):
                # The server sends the first 45% of the file (9 s), then a byte now and then until it is killed.
                peer = HttpPeer(self.media, "--trickle-from", str(self.steady * 45 // 100))
                self.addCleanup(peer.kill)
                url = peer.url("steady.mp4")
                # On a phone: its one transport bar is the one the screen keeps up to date.
                app = self.start([handed_over(url)], decode_mode=mode, device="phone")
                self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60), app.output()[-3000:])
                # Killed once it trickles: mid-stream.
                self.assertTrue(wait_for(lambda: peer.stalls("steady.mp4") > 0, 60), app.output()[-3000:])
                if mode == 2:
                    # The window goes on while the reading waits: the picture moves through what arrived.
                    self.assertTrue(wait_for(lambda: self.playing_time(app) >= 4, 60), app.output()[-3000:])
                peer.kill()
                self.assertTrue(wait_for(lambda: self.alert_text(app) == READ_ERROR, 60), app.output()[-3000:])
                # The transport shows the paused state.
                self.assertTrue(wait_for(lambda: "_play0" in (app.find("playButton") or {}).get("image", ""), 60),
                                app.find("playButton"))
                self.shot(app, "read-error-%s" % label)
                out = app.output()
                self.assertIn("player: network read error on " + url, out)
                self.assertNotIn("reached the end", out)
                # The player stays, paused where the data ended, and answers: the alert goes, the bars close it.
                if mode == 2:
                    self.assertGreaterEqual(self.playing_time(app), 7)
                    self.assertLess(self.playing_time(app), 15)
                app.click("alertButton0")
                self.assertIsNotNone(app.find("TopViewController"))
                app.click("closeButton")
                self.assertTrue(wait_for(lambda: not app.find("TopViewController"), 60))
                app.stop()

    def test_a_stalled_or_garbled_server_is_a_read_error(self):
        # The first 40% of the file (8 s) as it is, then nothing more on an open connection, or noise to its end (which
        # the file's index still cuts into packets up to its end). In the default mode (software here, where the
        # system player has no hardware decoder), in software, and with the hardware choice, which plays a network
        # file in the hybrid mode (the system player shows the picture, the core plays the sound).
        for mode, label, surface in ((None, "default", None), (2, "software", "renderView"), (1, "hybrid", "hwView")):
            for fault in ("stall", "garbage"):
                with self.subTest(mode=label, fault=fault):
                    peer = HttpPeer(self.media, "--%s-from" % fault, str(self.steady * 40 // 100))
                    self.addCleanup(peer.kill)
                    url = peer.url("steady.mp4")
                    app = self.start([handed_over(url)], decode_mode=mode)
                    self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60),
                                    app.output()[-3000:])
                    if surface:
                        self.assertTrue(wait_for(lambda: app.find(surface), 60),
                                        [w["name"] for w in app.widgets()])
                    self.assertTrue(wait_for(lambda: self.alert_text(app) == READ_ERROR, 120), app.output()[-3000:])
                    self.assertTrue(
                        wait_for(lambda: "_play0" in (app.find("playButton") or {}).get("image", ""), 60),
                        app.find("playButton"))
                    self.shot(app, "%s-%s" % (fault, label))
                    out = app.output()
                    self.assertIn("player: network read error on " + url, out)
                    self.assertNotIn("reached the end", out)
                    # Paused where the good bytes ended (7.9 s), not where the clock ran on to while nothing came, and
                    # it answers: the alert goes, the bars close it. (Noise can decode now and then into pictures the
                    # decoder conceals, which play on: how far depends on the random bytes and the machine's pace, so
                    # only the stall's place is held to the good bytes. The hybrid mode's place is the system
                    # player's.)
                    if fault == "stall" and mode != 1:
                        self.assertTrue(5 <= self.playing_time(app) <= 8, self.playing_time(app))
                    elif fault == "stall":
                        self.assertLess(self.playing_time(app), 15)
                    app.click("alertButton0")
                    app.click("closeButton")
                    self.assertTrue(wait_for(lambda: not app.find("TopViewController"), 60))
                    app.stop()
                    peer.kill()

    def test_closing_and_quitting_during_a_stall(self):
        # A server that sends a third of the file and then a byte every two seconds: reads neither end nor time out.
        peer = HttpPeer(self.media, "--trickle-from", str(self.steady // 3))
        self.addCleanup(peer.kill)
        url = peer.url("steady.mp4")
        app = self.start([handed_over(url)])
        self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60), app.output()[-3000:])
        self.assertTrue(wait_for(lambda: peer.stalls("steady.mp4") > 0, 60), app.output()[-3000:])
        app.click("closeButton")
        self.assertTrue(wait_for(lambda: not app.find("TopViewController"), 60), "the close waited on the network")
        self.shot(app, "closed-in-stall")
        app.stop()
        before = peer.stalls("steady.mp4")
        app = self.start([handed_over(url)])
        self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60), app.output()[-3000:])
        self.assertTrue(wait_for(lambda: peer.stalls("steady.mp4") > before, 60), app.output()[-3000:])
        self.assertEqual(app.quit_with_ctrl_q(), 0)
        self.assertIsNone(peer.proc.poll())  # it stalled all the while

    def test_addresses_on_the_command_line(self):
        # A bare address plays as its product-scheme form does, and --help names what the parser takes.
        url = "http://127.0.0.1:%d/clip.mp4" % self.peers.ports["nginx"]
        app = self.start([url])
        self.assertTrue(wait_for(lambda: "player: opened " + url in app.output(), 60), app.output()[-3000:])
        self.assertTrue(wait_for(lambda: self.playing_time(app) >= 2, 60), app.output()[-3000:])
        self.assertEqual(app.find("titleLabel")["text"], "clip.mp4")
        self.shot(app, "bare-address")
        self.assertNotIn("ignored", app.output())

    def test_an_ftp_file_over_2_gib(self):
        cred = "%s:%s@" % (urllib.parse.quote(USER, safe=""), urllib.parse.quote(PASSWORD, safe=""))
        ftp = self.peers.ports["vsftpd"]
        for route in ("browser", "command line"):
            with self.subTest(route=route):
                if route == "browser":
                    app = self.start(decode_mode=2)
                    app.click("btnWifiView")
                    app.click_settled("btnFTP")
                    app.wait("btnAddConnect")
                    app.fill("tfAddress", "127.0.0.1")
                    app.fill("tfPort", str(ftp))
                    app.fill("tfUserID", USER)
                    app.fill("tfPassword", PASSWORD)
                    app.click_settled("btnAddConnect")
                    app.click_settled("title", "big3g.mp4")
                else:
                    app = self.start(["ftp://%s127.0.0.1:%d/big3g.mp4" % (cred, ftp)], decode_mode=2)
                self.assertTrue(wait_for(lambda: "player: opened" in app.output(), 60), app.output()[-3000:])
                self.assertTrue(wait_for(lambda: self.playing_time(app) >= 1, 60), app.output()[-3000:])
                # The second half lies past 3 GiB - 100 kB: seek to it (a drag to 80% seeks to 10 s, the last seek
                # point the player takes in a 20 s file) and play to the end, in software (whose seeks this is about).
                self.drag_seek(app, 0.8)
                if not wait_for(lambda: self.playing_time(app) >= 17, 60):
                    self.shot(app, "ftp-3g-%s-stuck" % route.replace(" ", "-"))
                    self.fail("stuck at %s: %s" % (self.playing_time(app), app.output()[-3000:]))
                r, g, b = self.picture_means(app, "ftp-3g-%s" % route.replace(" ", "-"),
                                             lambda m: m[0] > 0.6 and m[1] < 0.3)
                self.assertGreater(r, 0.6, "not the red second half")
                self.assertLess(g, 0.3)
                self.assertTrue(wait_for(lambda: "player: reached the end" in app.output(), 60),
                                app.output()[-3000:])
                app.stop()

    def test_the_inbox_rule_on_a_desktop(self):
        # A fresh home with the default Documents folder, under the window manager.
        home = tempfile.mkdtemp(prefix="kestrel-netplay-home-")
        self.homes.append(home)
        mine = os.path.join(home, "Documents", "Inbox")
        os.makedirs(mine)
        holiday = os.path.join(mine, "holiday.mkv")
        shutil.copy(os.path.join(self.media, "clip.mp4"), holiday)
        library = os.path.join(home, ".local", "share", "kestrel", "Documents")
        os.makedirs(os.path.join(library, "Inbox"))
        shutil.copy(os.path.join(self.media, "clip.mp4"), os.path.join(library, "Inbox", "kept.mp4"))
        app = Kestrel(self.x, home, "pad", args=[holiday], env={"HOME": home, "KESTREL_HLS_PORT": "0"},
                      unset=("KESTREL_DOCUMENTS", "XDG_DATA_HOME"))
        self.addCleanup(app.stop)
        self.assertTrue(wait_for(lambda: "player: opened " + holiday in app.output(), 60), app.output()[-3000:])
        self.assertTrue(wait_for(lambda: self.playing_time(app) >= 1, 60), app.output()[-3000:])
        self.assertTrue(os.path.exists(holiday))
        self.assertFalse(os.path.exists(os.path.join(library, "INBOX")))
        self.shot(app, "inbox-holiday")
        app.click("closeButton")
        app.settled("title", "Inbox")
        self.shot(app, "inbox-listed")
        app.click_settled("title", "Inbox")
        app.wait("title", "kept.mp4")

    def test_a_new_file_takes_the_alert_of_the_file_before_away(self):
        # The alert of a file that broke off (the player stays) or did not open (the player goes) speaks of that file:
        # when another program hands over a new one, it goes without OK, and the new file plays. A fresh home with
        # the default Documents folder.
        good = "http://127.0.0.1:%d/clip.mp4" % self.peers.ports["nginx"]
        for case, alert in (("read error", READ_ERROR), ("cannot play", CANNOT_PLAY)):
            with self.subTest(case):
                home = tempfile.mkdtemp(prefix="kestrel-netplay-alert-")
                self.homes.append(home)
                if case == "read error":
                    peer = HttpPeer(self.media, "--trickle-from", str(self.steady * 45 // 100))
                    self.addCleanup(peer.kill)
                    first = peer.url("steady.mp4")
                else:
                    first = "http://127.0.0.1:%d/notes.mp4" % self.peers.ports["nginx"]
                app = Kestrel(self.x, home, "pad", args=[handed_over(first)],
                              env={"HOME": home, "KESTREL_HLS_PORT": "0"}, default_documents=True)
                self.addCleanup(app.stop)
                if case == "read error":
                    self.assertTrue(wait_for(lambda: "player: opened " + first in app.output(), 60),
                                    app.output()[-3000:])
                    peer.kill()
                self.assertTrue(wait_for(lambda: self.alert_text(app) == alert, 60), app.output()[-3000:])
                self.assertEqual(app.find("title")["text"], os.path.basename(first))
                self.shot(app, "alert-before-%s" % case.replace(" ", "-"))
                subprocess.run([KESTREL, handed_over(good)], env=app.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=60, check=True)
                self.assertTrue(wait_for(lambda: "player: opened " + good in app.output(), 60), app.output()[-3000:])
                self.assertTrue(wait_for(lambda: self.alert_text(app) is None, 60), self.alert_text(app))
                self.assertTrue(wait_for(lambda: self.playing_time(app) >= 1, 60), app.output()[-3000:])
                self.shot(app, "alert-after-%s" % case.replace(" ", "-"))
                app.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
