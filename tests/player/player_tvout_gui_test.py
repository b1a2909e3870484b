"""TV-out on Qt's offscreen platform configured with two screens (Xvfb gives Qt only one): the picture moves to a
window on the second screen, at that screen's size, and back into the player screen."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KESTREL_BUILD_DIR", "build")
TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(BUILD, "tests", "tools")


class TvOut(unittest.TestCase):
    def test_the_picture_moves_to_the_second_screen_and_back(self):
        home = tempfile.mkdtemp(prefix="kestrel-tvout-")
        try:
            clip = os.path.join(home, "clip.mp4")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=160x120:rate=10:duration=10", "-c:v", "libx264", "-g", "10", "-pix_fmt",
                            "yuv420p", clip], check=True)
            config = os.path.join(home, "screens.json")
            with open(config, "w") as f:
                json.dump({"screens": [
                    {"name": "main", "x": 0, "y": 0, "width": 768, "height": 1024, "logicalDpi": 96},
                    {"name": "tv", "x": 768, "y": 0, "width": 1280, "height": 720, "logicalDpi": 96}]}, f)
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen:configfile=" + config,
                       KESTREL_DOCUMENTS=os.path.join(home, "Documents"),
                       XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
                       LIBGL_ALWAYS_SOFTWARE="1", SDL_AUDIODRIVER="dummy", KESTREL_DEVICE="phone")
            os.makedirs(env["KESTREL_DOCUMENTS"])
            r = subprocess.run([os.path.join(TOOLS, "tvout-probe"), clip], env=env, capture_output=True, text=True,
                               timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            steps = {s["step"]: s for s in (json.loads(l) for l in r.stdout.splitlines() if l.startswith("{"))}
            self.assertEqual(steps["opened"]["screens"], 2)
            self.assertEqual(steps["opened"]["screen"], "main")
            on = steps["on"]
            self.assertEqual(on["tvout"], 1)
            self.assertEqual(on["window"], "tvOutWindow")
            self.assertEqual(on["screen"], "tv")
            self.assertEqual(on["window_size"], [1280, 720])
            self.assertEqual(on["picture_size"], [1280, 720])
            off = steps["off"]
            self.assertEqual(off["tvout"], 0)
            self.assertEqual(off["screen"], "main")
            self.assertNotEqual(off["window"], "tvOutWindow")
            self.assertEqual(off["picture_size"], steps["opened"]["picture_size"])
        finally:
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
