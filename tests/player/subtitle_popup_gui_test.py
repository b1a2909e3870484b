#!/usr/bin/env python3
"""The subtitle track popup and the subtitle style page over a playing file, on their own X server and driven by
xdotool (the tests live in player_popups_gui_test.py beside the other popups' tests)."""
import importlib.util
import os
import unittest

_spec = importlib.util.spec_from_file_location(
    "player_popups", os.path.join(os.path.dirname(os.path.abspath(__file__)), "player_popups_gui_test.py"))
popups = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(popups)
PopupsTest = popups.PopupsTest

if __name__ == "__main__":
    popups.check_tools()
    unittest.main(verbosity=2, defaultTest=["PopupsTest.test_subtitle_popup",
                                            "PopupsTest.test_style_page_restyles_playing_captions"])
