#!/usr/bin/env python3
"""How playback ends, for the same bytes from a local file, from nginx (HTTP with byte ranges) and from vsftpd, in the
real `kestrel` (a fresh home, its default Documents, under openbox, the file handed over on the command line):

| fault                                   | local    | HTTP       | FTP        |
|-----------------------------------------|----------|------------|------------|
| noise over the middle of the file       | the end  | the end    | the end    |
| noise from the middle to the end        | the end  | read error | read error |
| the server stops sending mid-file       | -        | read error | read error |
| an MP3 whose length is a bit-rate guess | the end  | the end    | the end    |

Damage the decoders recover from plays on from every source, as it does from a local file; a source fails only when
its transfer fails (an error, a stall) or when what it sends does not decode up to the end of its data; "ended before
its length" counts only for a length the file tells. A read error is "Reading from the network failed." on screen.
The table runs in the default decoding mode and in software decoding. The stalling HTTP server is the peers' small
Python server; vsftpd stalls by being stopped (SIGSTOP) while it sends at a limited rate.
Screenshots: <build>/screenshots/damaged/."""
import os
import shutil
import signal
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import peers  # noqa: E402
from kestrel_gui import BUILD, KESTREL, Kestrel, XServer, wait_for  # noqa: E402
from network_play_gui_test import HttpPeer, ffmpeg, run  # noqa: E402

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")
READ_ERROR = "Reading from the network failed."
GUARD = 90  # seconds: an upper bound for a loaded machine, never a pace
END, FAILED = "the end", "read error"
ENDED = "player: reached the end of "
BROKE_OFF = "player: network read error on "


class DamagedSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            raise unittest.SkipTest("needs xdotool and the kestrel program")
        if os.geteuid() != 0:
            raise unittest.SkipTest("the test servers need root")
        cls.x = XServer(1024, 768)
        cls.peers = peers.Peers(["nginx", "vsftpd", "vsftpd_slow"])
        cls.homes = []
        try:
            cls.peers.start()
            cls.make_media()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def make_media(cls):
        m = cls.peers.data
        # 10 s, a key frame a second, fast start as streamed files are; its bytes spread evenly over its time.
        clip = os.path.join(m, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=10", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=10", "-c:v", "libx264", "-preset", "veryfast", "-b:v",
               "1500k", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", clip)
        with open(clip, "rb") as f:
            data = f.read()
        cls.size = len(data)
        middle = len(data) // 2
        # 400 KB of noise over the middle (some 2 s), and noise from the middle to the end.
        noise = os.urandom(len(data))
        with open(os.path.join(m, "damaged.mp4"), "wb") as f:
            f.write(data[:middle - 200000] + noise[:400000] + data[middle + 200000:])
        with open(os.path.join(m, "garbage.mp4"), "wb") as f:
            f.write(data[:middle] + noise[middle:])
        # 8 s of VBR MP3 without the header that tells its length: 2 s of silence at the lowest bit rate, then
        # noise at a high one, so the length guessed from the first frames' bit rate is far too long.
        ffmpeg("-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-f", "lavfi", "-i", "anoisesrc=r=44100:a=0.5:d=6",
               "-filter_complex", "[0:a]atrim=0:2[s];[1:a]aformat=channel_layouts=stereo[n];[s][n]concat=n=2:v=0:a=1",
               "-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0", os.path.join(m, "guessed.mp3"))
        probe = run("ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                    os.path.join(m, "guessed.mp3")).stdout.decode()
        assert float(probe) > 14, "the length is no guess: %s" % probe
        for n in os.listdir(m):
            os.chmod(os.path.join(m, n), 0o666)

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        cls.x.close()
        for h in cls.homes:
            shutil.rmtree(h, ignore_errors=True)

    def start(self, address, decode_mode):
        home = tempfile.mkdtemp(prefix="kestrel-damaged-")
        self.homes.append(home)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        if decode_mode is not None:
            run(os.path.join(TOOLS, "store-tool"), docs, "set", "decodeMode", str(decode_mode))
        app = Kestrel(self.x, home, "pad", args=[address], default_documents=True, env={"KESTREL_HLS_PORT": "0"})
        self.addCleanup(app.stop)
        return app

    def ftp(self, name, kind="vsftpd"):
        return "ftp://%s127.0.0.1:%d/%s" % (self.peers.credentials(), self.peers.ports[kind], name)

    def http(self, name):
        return "http://127.0.0.1:%d/%s" % (self.peers.ports["nginx"], name)

    def playing_time(self, app):
        w = app.find("currentTimeLabel")
        try:
            return sum(int(p) * 60 ** i for i, p in enumerate(reversed(w["text"].strip("-").split(":"))))
        except (TypeError, ValueError):
            return -1

    def freeze(self, kind):
        """Stops a server and every session process of it (SIGSTOP): connections stay open, nothing more comes."""
        for pid in self.peers.tree(kind):
            os.kill(pid, signal.SIGSTOP)

    def outcome(self, app):
        """How the playback ended: END or FAILED (what the console and the screen say), None when it did not."""
        said = lambda: ENDED in app.output() or BROKE_OFF in app.output()
        if not wait_for(said, GUARD):
            return None
        if BROKE_OFF in app.output():
            wait_for(lambda: (app.find("message") or {}).get("text") == READ_ERROR, 60)
            return FAILED
        return END

    def play(self, label, address, expected, decode_mode, stall=None):
        app = self.start(address, decode_mode)
        if stall:
            self.assertTrue(wait_for(lambda: self.playing_time(app) >= 2, GUARD), app.output()[-3000:])
            stall()
        got = self.outcome(app)
        self.x.shot("damaged/%s-%s" % (label, "default" if decode_mode is None else "software"))
        out = app.output()
        self.assertEqual(got, expected, out[-3000:])
        if expected == FAILED:
            self.assertEqual((app.find("message") or {}).get("text"), READ_ERROR)
            self.assertNotIn(ENDED, out)
        else:
            self.assertNotIn(BROKE_OFF, out)
            self.assertIsNone(app.find("message"), "an alert over the ended file")
        app.stop()

    def test_how_playback_ends_by_source_and_fault(self):
        stall_peer = HttpPeer(self.peers.data, "--stall-from", str(self.size * 4 // 10))
        self.addCleanup(stall_peer.kill)
        rows = [
            ("damaged", "local", os.path.join(self.peers.data, "damaged.mp4"), END),
            ("damaged", "http", self.http("damaged.mp4"), END),
            ("damaged", "ftp", self.ftp("damaged.mp4"), END),
            ("garbage", "local", os.path.join(self.peers.data, "garbage.mp4"), END),
            ("garbage", "http", self.http("garbage.mp4"), FAILED),
            ("garbage", "ftp", self.ftp("garbage.mp4"), FAILED),
            ("stall", "http", stall_peer.url("clip.mp4"), FAILED),
            ("stall", "ftp", self.ftp("clip.mp4", "vsftpd_slow"), FAILED),
            ("guessed", "local", os.path.join(self.peers.data, "guessed.mp3"), END),
            ("guessed", "http", self.http("guessed.mp3"), END),
            ("guessed", "ftp", self.ftp("guessed.mp3"), END),
        ]
        for mode in (None, 2):
            for fault, source, address, expected in rows:
                with self.subTest(fault=fault, source=source, mode=mode):
                    stall = None
                    if fault == "stall" and source == "ftp":
                        stall = lambda: self.freeze("vsftpd_slow")
                    try:
                        self.play("%s-%s" % (fault, source), address, expected, mode, stall)
                    finally:
                        if stall:
                            # A stopped server is killed and started again for the next row.
                            self.peers.kill("vsftpd_slow")
                            self.peers.restart("vsftpd_slow")


if __name__ == "__main__":
    unittest.main()
