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
from kestrel_gui import KESTREL, Image, Kestrel, XServer, wait_for  # noqa: E402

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
                    k.click("btnFolderView", wait=1.0)
                    library = k.wait("FolderView")
                    k.click("menuButton", wait=1.0)
                    slid = wait_for(lambda: k.find("FolderView")["rect"][0] >= library["rect"][0] + 60, 5)
                    image = Image(x.shot("library/menu-%s-open" % device))
                    self.assertTrue(slid, "the library did not slide aside")
                    self.assertGreater(image.count(k.find("settingButton")["visible"], lambda p: max(p) > 60), 200)
                    k.click("wifiButton", wait=1.0)
                    self.assertTrue(wait_for(lambda: k.find("WIFIView") and not k.find("FolderView"), 5))
                    x.shot("library/menu-%s-network" % device)
                    self.assertIsNone(k.proc.poll())
                finally:
                    k.stop()
                    x.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
