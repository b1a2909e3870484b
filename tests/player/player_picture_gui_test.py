"""The picture of the real `kestrel` program, as a new user gets it (a fresh HOME, Documents where a user's would be,
openbox), in the software mode: an HD clip with a one-pixel grid and sharp colour edges, paused with the space key,
shows the frame as ffmpeg's lanczos scaling of it to the picture's size on screen (BT.709, the clip names no matrix),
and again after the window changes size. A scaler without full chroma or one that scales twice falls far below the
bound. Screenshots go to <build>/screenshots/player/picture-*.png."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import math
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import Image, Kestrel, XServer, wait_for  # noqa: E402
from player_window_gui_test import ffmpeg, software_mode  # noqa: E402


def reference(clip, w, h):
    """The clip's frame scaled to w x h by ffmpeg (lanczos, full chroma, BT.709), as RGB bytes."""
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", clip, "-frames:v", "1", "-vf",
                           "scale=%d:%d:flags=lanczos+full_chroma_int+accurate_rnd:in_color_matrix=bt709" % (w, h),
                           "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], capture_output=True, check=True).stdout


def psnr(image, rect, ref, skip_right):
    """PSNR of the screenshot's rect against the reference, leaving out the rightmost columns (the side panel)."""
    x0, y0, w, h = rect
    se = n = 0
    for y in range(h):
        for x in range(w - skip_right):
            shown = image.rgb(x0 + x, y0 + y)
            i = (y * w + x) * 3
            for c in range(3):
                d = shown[c] - ref[i + c]
                se += d * d
            n += 3
    return 100.0 if se == 0 else 10 * math.log10(255.0 * 255.0 * n / se)


class PlayerPicture(unittest.TestCase):
    def setUp(self):
        for tool in ("Xvfb", "openbox", "xdotool", "import", "convert", "ffmpeg"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/setup installs it)")
        self.home = tempfile.mkdtemp(prefix="kestrel-picture-")
        self.cleanup = []
        # The same picture throughout, so that any paused frame is the reference's.
        self.clip = os.path.join(self.home, "grid.mp4")
        ffmpeg("-f", "lavfi", "-i", "smptehdbars=size=1280x720:rate=25:duration=20,drawgrid=w=7:h=7:t=1:c=white",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=20", "-pix_fmt", "yuv420p",
               "-c:v", "libx264", "-qp", "8", "-c:a", "aac", "-shortest", self.clip)

    def tearDown(self):
        for fn in reversed(self.cleanup):
            fn()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_paused_picture_is_the_frame_scaled_once_and_sharply(self):
        x = XServer(768, 1024)
        self.cleanup.append(x.close)
        user = os.path.join(self.home, "user")
        software_mode(os.path.join(user, ".local", "share", "kestrel", "Documents"))
        k = Kestrel(x, user, "pad", args=[self.clip], default_documents=True)
        self.cleanup.append(k.stop)
        self.assertTrue(wait_for(lambda: "player: opened" in k.output(), 60), k.output())
        time.sleep(2.0)
        k.key("space")  # pause
        for step, resize in (("paused", None), ("resized", (600, 900))):
            with self.subTest(step):
                if resize:
                    window = x.xdotool("search", "--pid", str(k.proc.pid), "--onlyvisible", "--class", "kestrel")
                    wid = window.split("\n")[-1]
                    x.xdotool("windowsize", "--sync", wid, str(resize[0]), str(resize[1]))
                # The surface takes its place in the window (fit), then shows the picture at that size.
                view = wait_for(lambda: k.find("renderView"), 60)
                self.assertTrue(view, "no picture on screen")
                measured = {}

                def sharp():
                    view = k.find("renderView")
                    if not view:
                        return False
                    vx, vy, vw, vh = view["visible"]
                    if (vw, vh) != tuple(view["rect"][2:]):
                        measured["cut"] = (view["visible"], view["rect"])
                        return False
                    image = Image(x.shot("player/picture-%s" % step))
                    measured["dB"] = psnr(image, (vx, vy, vw, vh), reference(self.clip, vw, vh), skip_right=80)
                    return measured["dB"] >= 38.0
                self.assertTrue(wait_for(sharp, 60, step=0.5), "%s: %s" % (step, measured))
                print("%s: %.1f dB" % (step, measured["dB"]), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
