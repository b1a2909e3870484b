"""The library's way out in the real `kestrel` program on an X server of the test's own with openbox, driven by real
pointer events (xdotool) in both profiles: the menu button of the library's top bar uncovers the root menu's tabs,
and a tab there opens its screen. Screenshots go to <build>/screenshots/library/menu-*.png."""
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from kestrel_gui import KESTREL, Kestrel, XServer, wait_for  # noqa: E402

PROFILES = {"phone": (375, 667), "pad": (768, 1024)}


class LibraryMenu(unittest.TestCase):
    def setUp(self):
        if not shutil.which("xdotool") or not os.path.exists(KESTREL):
            self.skipTest("needs xdotool and the kestrel program")
        self.home = tempfile.mkdtemp(prefix="kestrel-library-menu-")

    def tearDown(self):
        shutil.rmtree(self.home, ignore_errors=True)

    def test_menu_button_opens_the_root_menu(self):
        for device, size in PROFILES.items():
            with self.subTest(device=device):
                x = XServer(*size)
                k = Kestrel(x, os.path.join(self.home, device), device)
                try:
                    k.click("btnFolderView")
                    library = k.settled("FolderView")
                    k.click_settled("menuButton")
                    slid = wait_for(lambda: k.find("FolderView")["rect"][0] >= library["rect"][0] + 60, 60)
                    self.assertTrue(slid, "the library did not slide aside")
                    # The menu's buttons are drawn where the library was (a busy machine draws late).
                    button = k.settled("settingButton")["visible"]
                    image = x.shot_until("library/menu-%s-open" % device,
                                         lambda i: i.count(button, lambda p: max(p) > 60) > 200)
                    self.assertGreater(image.count(button, lambda p: max(p) > 60), 200)
                    k.click("wifiButton")
                    self.assertTrue(wait_for(lambda: k.find("WIFIView") and not k.find("FolderView"), 60))
                    x.shot("library/menu-%s-network" % device)
                    self.assertIsNone(k.proc.poll())
                finally:
                    k.stop()
                    x.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
