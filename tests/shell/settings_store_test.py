"""Checks "settings.dat" and "fileInfo.dat" from outside: files store-tool wrote are read with struct, and old or
damaged files built here are handed to it."""
import os
import plistlib
import struct
import unittest

from store_files import (SETTINGS_FIELDS, SETTINGS_SIZE, StoreCase, expected_default_encoding, pack, record,
                         settings_image, text, unpack)

DEFAULTS = {
    "version": 2013, "carriedOver": 0, "resetMark": -1, "decodeMode": 0, "useResume": 1, "tvResolution": 0,
    "captionSize": 21.0, "captionOutline": 0, "captionColor": 0, "captionPosition": 10.0, "useRetina": 1,
    "useLandscape": 0, "useAutoPlayNext": 0, "folderSort": 0, "swipeLeft": 0x10002, "swipeRight": 0x20002,
    "swipeUp": 0x30003, "swipeDown": 0x40000, "swipe2Left": 0, "swipe2Right": 0, "swipe2Up": 0, "swipe2Down": 0,
    "tap1Finger": 0x50000, "tap2Finger1": 0x50001, "tap2Finger": 0, "tap3Finger": 0, "useGestureMessage": 1,
    "useMultitasking": 0, "ftpPort": 2121, "httpPort": 8080, "ftpEncoding": 0, "useITunesBackup": 0,
    "closedCaptionSize": 21.0, "closedCaptionOutline": 0, "closedCaptionColor": 0, "closedCaptionPosition": 40.0,
    "useHybrid": 0, "useCellular": 0, "flip": 0, "useDolbyMobile": 0, "useHideVolume": 1, "reserved16": 0,
}


class SettingsFile(StoreCase):
    def test_first_launch_writes_the_defaults_and_empties_the_records(self):
        self.write("fileInfo.dat", record("old.mkv") * 2)
        self.tool("read")
        data = self.read("settings.dat")
        self.assertEqual(len(data), SETTINGS_SIZE)
        # Spot-check raw bytes, then every field.
        self.assertEqual(data[0:4], bytes.fromhex("DD070000"))
        self.assertEqual(data[8:12], bytes.fromhex("FFFFFFFF"))
        self.assertEqual(data[36:40], bytes.fromhex("0000A841"))
        self.assertEqual(data[48:52], bytes.fromhex("00002041"))
        self.assertEqual(data[72:76], bytes.fromhex("02000100"))
        self.assertEqual(data[148:156], bytes.fromhex("49080000901F0000"))
        self.assertEqual(data[176:180], bytes.fromhex("00002042"))
        s = unpack(SETTINGS_FIELDS, data)
        for name, value in DEFAULTS.items():
            self.assertEqual(s[name], value, name)
        self.assertEqual(s["subtitleEncoding"], expected_default_encoding())
        self.assertEqual(data[236:], bytes(2048))
        self.assertEqual(len(self.read("fileInfo.dat")), 0)

    def test_phone_caption_position_and_system_version(self):
        env = dict(self.env, KESTREL_DEVICE="phone", KESTREL_SYSTEM_VERSION="11.2")
        self.tool("read", env=env)
        self.assertEqual(self.settings()["closedCaptionPosition"], 10.0)
        import json
        dump = json.loads(self.tool("dump", env=env).stdout)
        self.assertAlmostEqual(dump["global"]["systemVersion"], 11.2, places=5)
        self.assertEqual(dump["global"]["menuSlideWidth"], 66.0)
        self.assertEqual(dump["global"]["renderScaleX"], 1.0)
        self.assertEqual(dump["global"]["videoAspect"], 4.0)

    def test_fields_are_written_in_place(self):
        self.tool("read")
        before = self.settings()
        self.tool("set", "aspect", 2, "folderSort", 3, "captionSize", 18.5, "brightness", -0.25, "flip", 1,
                  "browserAddress", "http://example.invalid/a", "reserved188", "xyz")
        expected = dict(before, aspect=2, folderSort=3, captionSize=18.5, brightness=-0.25, flip=1,
                        browserAddress="http://example.invalid/a".encode(), reserved188=b"xyz")
        self.assertEqual(self.read("settings.dat"), pack(SETTINGS_FIELDS, SETTINGS_SIZE, expected))

    def test_carried_over_is_set_only_when_the_reset_mark_is_not_minus_one(self):
        for mark, carried in ((-1, 0), (5, 1), (0, 1)):
            with self.subTest(resetMark=mark):
                self.write("settings.dat", settings_image(version=2013, resetMark=mark, useResume=1))
                self.tool("save")
                s = self.settings()
                self.assertEqual((s["version"], s["resetMark"], s["carriedOver"]), (2013, mark, carried))

    def test_reset_keeps_the_fields_outside_the_defaults(self):
        self.write("settings.dat", settings_image(version=2013, resetMark=3, aspect=2, useAutoHideMenu=1,
                                                  rotationLock=1, brightness=0.5, decodeMode=2, ftpPort=2200,
                                                  browserAddress=b"http://kept.invalid/"))
        self.tool("reset")
        s = self.settings()
        self.assertEqual((s["aspect"], s["useAutoHideMenu"], s["rotationLock"], s["brightness"]), (2, 1, 1, 0.5))
        self.assertEqual(text(s["browserAddress"]), "http://kept.invalid/")
        self.assertEqual((s["decodeMode"], s["ftpPort"], s["resetMark"], s["carriedOver"]), (0, 2121, 3, 1))


class Migrations(StoreCase):
    def lock(self, *paths):
        with open(self.path("password.plist"), "wb") as f:
            plistlib.dump([{"path": p, "password": "1234"} for p in paths], f)

    def test_version_2011_short_file_is_kept_and_locked_folders_get_hidden(self):
        fixture = bytearray(settings_image(1000, version=2011, carriedOver=0, resetMark=4, aspect=1, decodeMode=2,
                                           useResume=0, subtitleEncoding=(3 << 16) | 2, captionSize=30.0,
                                           folderSort=2, ftpPort=0, useHideVolume=0,
                                           browserAddress=b"h" * 700))
        fixture[104:120] = bytes(range(1, 17))
        self.write("settings.dat", bytes(fixture))
        os.makedirs(os.path.join(self.docs, "Movies"))
        os.makedirs(os.path.join(self.docs, "Music"))
        os.makedirs(os.path.join(self.docs, ".Shows"))
        self.lock(os.path.join(self.docs, "Movies"), os.path.join(self.docs, "Shows"))

        self.tool("read")
        self.assertTrue(os.path.isdir(os.path.join(self.docs, ".Movies")))
        self.assertFalse(os.path.exists(os.path.join(self.docs, "Movies")))
        self.assertTrue(os.path.isdir(os.path.join(self.docs, ".Shows")))
        # Loading alone does not save: the old version keeps its migrations running at each launch.
        self.assertEqual(self.read("settings.dat"), bytes(fixture))
        self.lock(os.path.join(self.docs, "Movies"), os.path.join(self.docs, "Music"))
        self.tool("read")
        self.assertTrue(os.path.isdir(os.path.join(self.docs, ".Music")))

        self.tool("save")
        data = self.read("settings.dat")
        self.assertEqual(len(data), SETTINGS_SIZE)
        self.assertEqual(struct.unpack_from("<ii", data, 0), (2013, 1))
        self.assertEqual(data[8:1000], bytes(fixture[8:1000]))
        self.assertEqual(data[1000:], bytes(SETTINGS_SIZE - 1000))
        # Saved as the current version: a new undotted lock is left alone now.
        os.makedirs(os.path.join(self.docs, "Clips"))
        self.lock(os.path.join(self.docs, "Clips"))
        self.tool("read")
        self.assertTrue(os.path.isdir(os.path.join(self.docs, "Clips")))

    def test_hide_volume_is_forced_up_to_version_2009(self):
        for version, hide in ((2001, 1), (2009, 1), (2010, 0), (2012, 0), (2013, 0)):
            with self.subTest(version=version):
                self.write("settings.dat", settings_image(version=version, useHideVolume=0, useResume=0))
                self.tool("save")
                s = self.settings()
                self.assertEqual((s["useHideVolume"], s["useResume"]), (hide, 0))

    def test_no_usable_file_resets_but_keeps_the_fields_the_defaults_leave(self):
        kept = dict(aspect=2, useAutoHideMenu=1, brightness=0.25, rotationLock=1,
                    browserAddress=b"http://kept.invalid/", reserved104=bytes(range(16)), reserved188=b"r" * 12,
                    reserved204=b"s" * 16, reserved60=77)
        cases = [("2000", settings_image(version=2000, resetMark=9, carriedOver=1, reserved16=5, decodeMode=2,
                                         ftpPort=21, useResume=0, **kept), True),
                 ("1500", settings_image(version=1500, useResume=0, **kept), True),
                 ("negative", settings_image(version=-5, useResume=0, **kept), True),
                 ("empty", b"", False),
                 ("missing", None, False)]
        for name, image, has_kept in cases:
            with self.subTest(name):
                if image is None:
                    if os.path.exists(self.path("settings.dat")):
                        os.unlink(self.path("settings.dat"))
                else:
                    self.write("settings.dat", image)
                self.write("fileInfo.dat", record("a.mkv") * 3)
                self.tool("read")
                s = self.settings()
                for field, value in DEFAULTS.items():
                    self.assertEqual(s[field], value, field)
                for field, value in kept.items():
                    if field == "browserAddress":
                        self.assertEqual(text(s[field]), value.decode() if has_kept else "")
                    else:
                        self.assertEqual(s[field], value if has_kept else type(value)() if not isinstance(
                            value, bytes) else bytes(len(value)), field)
                self.assertEqual(len(self.read("fileInfo.dat")), 0)

    def test_a_longer_file_loads_its_first_2284_bytes(self):
        image = settings_image(version=2013, resetMark=-1, aspect=3, browserAddress=b"x" * 100)
        self.write("settings.dat", image + b"\xff" * 716)
        self.tool("save")
        self.assertEqual(self.read("settings.dat"), image)

    def test_the_old_data_folder_is_moved_unless_the_new_one_has_files(self):
        os.rmdir(self.internal)
        old = os.path.join(self.docs, "__InternalData__")
        os.makedirs(old)
        with open(os.path.join(old, "settings.dat"), "wb") as f:
            f.write(settings_image(version=2013, aspect=3, useResume=1))
        self.tool("read")
        self.assertFalse(os.path.exists(old))
        self.assertEqual(self.settings()["aspect"], 3)

        os.makedirs(old)
        with open(os.path.join(old, "settings.dat"), "wb") as f:
            f.write(settings_image(version=2013, aspect=1))
        self.tool("read")
        self.assertTrue(os.path.exists(os.path.join(old, "settings.dat")))
        self.assertEqual(self.settings()["aspect"], 3)

    def test_locks_outside_documents_are_not_renamed(self):
        self.write("settings.dat", settings_image(version=2012))
        outside = [os.path.join(self.root, "Outside"), os.path.join(self.root, "Documents2", "Movies"),
                   os.path.join(self.docs, "..", "Up")]
        for p in outside:
            os.makedirs(p)
        self.lock(*outside)
        self.tool("read")
        for p in outside:
            self.assertTrue(os.path.isdir(p), p)


class DamagedValues(StoreCase):
    def test_values_out_of_range_are_brought_back(self):
        bad = dict(decodeMode=9, folderSort=-3, aspect=7, ftpEncoding=22, ftpPort=70000, httpPort=-5,
                   subtitleEncoding=-7, captionSize=float("nan"), captionPosition=float("inf"),
                   closedCaptionSize=float("-inf"), closedCaptionPosition=float("nan"), brightness=float("nan"),
                   browserAddress=b"A" * 2048)
        fixed = dict(decodeMode=0, folderSort=0, aspect=0, ftpEncoding=0, ftpPort=0, httpPort=0,
                     subtitleEncoding=-1, captionSize=21.0, captionPosition=10.0, closedCaptionSize=21.0,
                     closedCaptionPosition=40.0, brightness=0.0)
        edge = dict(decodeMode=2, folderSort=4, aspect=4, ftpEncoding=21, ftpPort=65535, httpPort=1,
                    subtitleEncoding=(99 << 16) | 5, captionSize=-3.0, useResume=0)
        for name, values, expected in (("bad", bad, fixed), ("edge", edge, edge),
                                       ("groups", dict(subtitleEncoding=100 << 16), dict(subtitleEncoding=-1)),
                                       ("low", dict(ftpEncoding=-1, folderSort=5), dict(ftpEncoding=0,
                                                                                         folderSort=0))):
            with self.subTest(name):
                self.write("settings.dat", settings_image(version=2013, resetMark=-1, **values))
                self.tool("save")
                s = self.settings()
                for field, value in expected.items():
                    self.assertEqual(s[field], value, field)
                if name == "bad":
                    self.assertEqual(s["browserAddress"], b"A" * 2047 + b"\0")


if __name__ == "__main__":
    unittest.main()
