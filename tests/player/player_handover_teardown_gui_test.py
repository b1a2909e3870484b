#!/usr/bin/env python3
"""A file handed to the running `kestrel` while another plays, with the old player's teardown held by a preloaded
hook until the test lets it go: in the hardware setting (the system player for the .mp4, the system player on the
loopback stream for the .mkv) its pipeline is held on its way down; in the software setting its video surface's
conversion thread is held in the middle of a picture. The window answers the window manager's ping and shows the new
file's picture meanwhile; quit with the teardown still held, the program waits for it and ends cleanly once it is let
go. Screenshots: <build>/screenshots/handover-teardown/*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import kestrel_gui as window  # noqa: E402
from player_app_gui_test import ffmpeg  # noqa: E402
from player_handover_gui_test import colour_on_screen  # noqa: E402
from player_resume_gui_test import store  # noqa: E402

wait_for = window.wait_for
HELD_TEARDOWN = os.path.join(window.BUILD, "tests", "libkestrel-held-teardown.so")
WM_PING = os.path.join(window.BUILD, "tests", "tools", "wm-ping")
NEW_USER = ("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")


class HandOverWhileTheOldPlayerGoesDown(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.media = tempfile.mkdtemp(prefix="kestrel-handover-teardown-media-")
        for colour in ("red", "blue"):
            for ext in ("mp4", "mkv"):
                ffmpeg("-f", "lavfi", "-i", "color=c=%s:size=320x240:rate=10:duration=30" % colour, "-f", "lavfi",
                       "-i", "sine=frequency=440:sample_rate=48000:duration=30", "-ac", "2", "-c:v", "libx264", "-g",
                       "10", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-shortest",
                       os.path.join(cls.media, "%s.%s" % (colour, ext)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.media, ignore_errors=True)

    def test_the_window_answers_and_shows_the_new_file_while_the_old_player_goes_down(self):
        self.assertTrue(os.path.exists(HELD_TEARDOWN), HELD_TEARDOWN + " is not built")
        # What is held: the system player's pipeline, or the conversion thread of the software surface.
        for mode, ext, setting, hold_kind in (("system", "mp4", "1", "KESTREL_HOLD_TEARDOWN"),
                                              ("hybrid", "mkv", "1", "KESTREL_HOLD_TEARDOWN"),
                                              ("software", "mp4", "2", "KESTREL_HOLD_CONVERSION")):
            with self.subTest(mode=mode):
                self.hand_over_with_the_teardown_held(mode, ext, setting, hold_kind)

    def hand_over_with_the_teardown_held(self, mode, ext, setting, hold_kind):
        home = tempfile.mkdtemp(prefix="kestrel-handover-teardown-")
        self.addCleanup(shutil.rmtree, home, True)
        hold = os.path.join(home, "hold")
        os.makedirs(hold)
        docs = os.path.join(home, ".local", "share", "kestrel", "Documents")
        os.makedirs(docs)
        store(docs, "set", "decodeMode", setting)
        x = window.XServer(768, 1024)
        self.addCleanup(x.close)
        env = {"HOME": home, "LD_PRELOAD": HELD_TEARDOWN, hold_kind: hold, "KESTREL_HLS_PORT": "0"}
        k = window.Kestrel(x, home, "pad", [os.path.join(self.media, "red." + ext)], env=env, unset=NEW_USER)
        # Let go whatever happens, so that a failing run does not leave the program held.
        self.addCleanup(k.stop)
        self.addCleanup(lambda: open(os.path.join(hold, "release"), "w").close())
        shots = "handover-teardown/" + mode
        self.assertTrue(wait_for(lambda: colour_on_screen(x.shot(shots + "-first"), "red"), 60), k.output()[-2000:])
        if hold_kind == "KESTREL_HOLD_CONVERSION":
            # The next picture the playing file's surface converts is held, with the thread that converts it.
            open(os.path.join(hold, "arm"), "w").close()
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(hold, "held")), 60), k.output()[-2000:])

        blue = os.path.join(self.media, "blue." + ext)
        subprocess.run([window.KESTREL, blue], env=k.env, check=True, timeout=60, capture_output=True)
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(hold, "held")), 60),
                        "the old player never went down: " + k.output()[-2000:])

        # The old player is held on its way down: the window answers, and the new file plays.
        ping = subprocess.run([WM_PING, str(k.proc.pid), "--once"], env=x.env, capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(ping.stdout.strip(), "answered", ping.stderr)
        self.assertTrue(wait_for(lambda: colour_on_screen(x.shot(shots + "-new-while-held"), "blue"), 60),
                        k.output()[-2000:])
        self.assertTrue(wait_for(lambda: "player: opened " + blue in k.output(), 60), k.output()[-2000:])
        self.assertFalse(os.path.exists(os.path.join(hold, "done")), "the hold was not kept")

        # Quit with the teardown still held: the program ends once it has ended, and cleanly.
        x.xdotool("windowactivate", "--sync", k.xid())
        x.xdotool("key", "ctrl+q")
        open(os.path.join(hold, "release"), "w").close()
        code = k.proc.wait(60)
        x.xdotool("keyup", "ctrl", "q")
        self.assertEqual(code, 0, k.output()[-2000:])
        self.assertTrue(os.path.exists(os.path.join(hold, "done")), "the program ended before the teardown")


if __name__ == "__main__":
    unittest.main()
