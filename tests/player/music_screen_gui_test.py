#!/usr/bin/env python3
"""The music screen with an album of MP3 and FLAC files (covers and tags) on its own X server, driven by xdotool in
the phone and tablet profiles (the test lives in player_popups_gui_test.py beside the popups' tests)."""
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
    unittest.main(verbosity=2, defaultTest=["PopupsTest.test_music_screen"])
