#!/usr/bin/env python3
"""Small departures of the shell's and the library's screens in the real kestrel program on a phone, under openbox
with HOME a fresh folder: the settings screen's arrow stands on the four category buttons that open a page inside the
screen (not on help); the library's bottom back button shows dimmed while it is disabled at the root and bright one
level down; the hub's cellular warning is read whole on the phone's narrow line; on a wide tablet the cloud account
popover has its title bar.
Screenshots: $KESTREL_BUILD_DIR/screenshots/departures-*.png."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../support"))
from kestrel_gui import Kestrel, XServer, wait_for  # noqa: E402


def brightest(image, rect):
    return max((0.299 * r + 0.587 * g + 0.114 * b) for r, g, b in image.region(rect))


@unittest.skipUnless(shutil.which("xdotool") and shutil.which("convert"), "needs xdotool and ImageMagick")
class SmallDepartures(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kestrel-departures-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.docs = os.path.join(self.home, ".local", "share", "kestrel", "Documents")
        os.makedirs(os.path.join(self.docs, "Folder"))
        self.x = XServer(1280, 900)
        self.addCleanup(self.x.close)

    def start(self, env=None, device="phone"):
        k = Kestrel(self.x, self.home, device, env=dict({"HOME": self.home}, **(env or {})), default_documents=True,
                    unset=("KESTREL_DOCUMENTS", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"))
        self.addCleanup(k.stop)
        return k

    def test_settings_arrows_stand_on_the_four_page_buttons(self):
        k = self.start()
        k.click("btnSettingView")
        k.wait("HelpButtonTtile")
        k.still()  # the page laid out, every row and arrow in its place
        help_button = k.wait("HelpButtonTtile")
        self.x.shot("departures-settings")
        arrows = k.find_all("arrow")
        rows = [k.wait(name)["visible"] for name in ("PlaybackInfo", "ClosedCaption", "FolderManagement", "Gesture")]
        self.assertEqual(sorted(a["visible"][1] for a in arrows), sorted(r[1] for r in rows))
        hx, hy, hw, hh = help_button["visible"]
        self.assertFalse([a for a in arrows if hy <= a["visible"][1] < hy + hh])

    def test_bottom_back_button_is_dimmed_while_disabled(self):
        k = self.start()
        k.click("btnFolderView")
        k.wait("title", "Folder")
        shots = {}
        # Disabled in the root, enabled in a folder: each screenshot is taken again until the button is drawn so (a
        # busy machine draws late), and the last one is checked below.
        dimmed = {"root": lambda back, refresh: back < 0.6 * refresh,
                  "folder": lambda back, refresh: back > 0.9 * refresh}
        for place in ("root", "folder"):
            if place == "folder":
                k.click_settled("title", "Folder")
                self.assertTrue(wait_for(lambda: k.find("title", "Folder") is None, 60))
            back, refresh = k.settled("btnBottomBack"), k.wait("btnRefresh")

            def glyphs(image):
                return brightest(image, back["visible"]), brightest(image, refresh["visible"])
            image = self.x.shot_until("departures-back-" + place, lambda i: dimmed[place](*glyphs(i)))
            shots[place] = glyphs(image)
        root_back, root_refresh = shots["root"]
        folder_back, folder_refresh = shots["folder"]
        # Disabled: clearly darker than the enabled glyph beside it; enabled: as bright as it.
        self.assertLess(root_back, 0.6 * root_refresh, shots)
        self.assertGreater(folder_back, 0.9 * folder_refresh, shots)

    def test_cellular_warning_is_read_whole_on_a_phone(self):
        # Every interface counts as cellular, and cellular use is off (the default).
        k = self.start({"KESTREL_CELLULAR_IF": "*"})
        k.click("btnWifiView")
        k.click_settled("btnDNLA")
        status = wait_for(lambda: [w for w in k.find_all("statusLine") if w.get("text")], 60)
        self.assertTrue(status, k.output()[-2000:])
        status = [k.settled("statusLine", status[0]["text"])]
        x, y, w, h = status[0]["visible"]
        window = k.window()["visible"]
        self.assertLessEqual(w, window[2])

        def drawn(image):
            background = image.rgb(x + 1, y + 1)
            return image.count((x, y, w, h), lambda px: max(abs(a - b) for a, b in zip(px, background)) > 80) > 50
        image = self.x.shot_until("departures-cellular", drawn)
        # No letter is cut by the ends of the line: the first and last columns hold only the background.
        background = image.rgb(x + 1, y + 1)
        for column in (x, x + 1, x + w - 2, x + w - 1):
            edge = [px for px in image.region((column, y, 1, h)) if max(abs(a - b) for a, b in zip(px, background)) > 40]
            self.assertEqual(edge, [], column)
        # Its text is drawn inside the line: something other than background shows.
        self.assertGreater(image.count((x, y, w, h), lambda px: max(abs(a - b) for a, b in zip(px, background)) > 80), 50)

    def test_cloud_account_popover_shows_its_title_on_a_wide_tablet(self):
        k = self.start(device="pad")
        self.assertGreaterEqual(k.window()["visible"][2], 768)
        k.click("btnWifiView")
        k.click_settled("btnSetting")
        title = k.settled("popoverTitle")
        self.assertEqual(title.get("text"), "Cloud accounts")
        panel = k.wait("popover")["visible"]
        # The bar is at the top of the panel, and the two account rows below it stay whole.
        self.assertEqual(title["visible"][1], panel[1] + 1)
        self.assertGreaterEqual(panel[3], 190 + 44)
        self.x.shot("departures-cloud-popover")


if __name__ == "__main__":
    unittest.main()
