#!/usr/bin/env python3
"""The real kestrel program on its own X server, driven by xdotool in the phone and tablet profiles: the settings
screen's subtitle button opens the subtitle style page; its size, colour, outline and position buttons change the
settings, which ctrl+q saves to settings.dat at their offsets. Screenshots: $KESTREL_BUILD_DIR/screenshots/
subtitle-window-*.png."""
import importlib.util
import os
import shutil
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "settings_window", os.path.join(HERE, "..", "shell", "settings_window_gui_test.py"))
window = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(window)


def f32(image, offset):
    return struct.unpack_from("<f", image, offset)[0]


class SubtitleStyleWindowTest(unittest.TestCase):
    def setUp(self):
        self.cleanup = []

    def tearDown(self):
        for c in reversed(self.cleanup):
            c()

    def test_style_page_from_the_settings_screen(self):
        for device, (w, h) in (("phone", (1280, 800)), ("pad", (1280, 800))):
            with self.subTest(device=device):
                x = window.XServer(w, h)
                self.cleanup.append(x.close)
                home = window.Home()
                self.cleanup.append(home.close)
                k = window.Kestrel(x, home.path, device)
                self.cleanup.append(k.stop)
                k.click(text="Settings")
                k.click_settled(name="ClosedCaption")
                self.assertTrue(window.wait_for(lambda: k.find(name="fontSizeUp"), 60), "the style page opened")
                self.assertTrue(window.wait_for(lambda: k.find(name="center"), 60), "the preview caption is shown")
                x.shot(f"subtitle-window-{device}-open")
                k.click_settled(name="fontSizeUp")  # once the page has slid in
                k.click(name="fontSizeUp")
                k.click(name="colorButton")
                k.click(name="borderButton")
                k.click(name="posUp")
                k.click(name="captionButton2")
                k.click(name="fontSizeDown")
                k.click(name="posDown")
                x.shot(f"subtitle-window-{device}-changed")
                k.click(name="backButton", text="\u2039 Back")
                self.assertTrue(window.wait_for(lambda: not k.find(name="fontSizeUp"), 60), "the page closed")
                self.assertEqual(k.quit_with_ctrl_q(), 0)
                image = k.settings()
                closed_position = 40.0 if device == "pad" else 10.0  # the defaults of each profile
                self.assertEqual(f32(image, 36), 23.0, "captionSize")
                self.assertEqual(window.field(image, 40), 1, "captionOutline")
                self.assertEqual(window.field(image, 44), 1, "captionColor")
                self.assertEqual(f32(image, 48), 15.0, "captionPosition")
                self.assertEqual(f32(image, 164), 20.0, "closedCaptionSize")
                self.assertEqual(f32(image, 176), closed_position + 5, "closedCaptionPosition")
                k.stop()


if __name__ == "__main__":
    for tool in ("Xvfb", "openbox", "xdotool", "import"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/setup installs it)")
    if not os.path.exists(window.KESTREL):
        sys.exit(f"no kestrel program at {window.KESTREL}")
    unittest.main(verbosity=2)
