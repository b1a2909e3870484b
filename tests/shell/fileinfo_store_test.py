"""Checks "fileInfo.dat" from outside: records store-tool wrote are read with struct, and damaged files built here
are handed to it."""
import struct
import unittest

from store_files import RECORD_SIZE, StoreCase, record, settings_image, text


class FileInfoFile(StoreCase):
    def setUp(self):
        super().setUp()
        # Current settings, so the first start keeps the records these tests put in place.
        self.write("settings.dat", settings_image(version=2013, resetMark=-1))

    def test_a_new_record_is_zero_but_for_its_key_and_the_two_minus_ones(self):
        self.tool("fileinfo", "add", "/media/x/Movie One.mkv")
        self.assertEqual(self.read("fileInfo.dat"), record("Movie One.mkv"))

    def test_fields_land_at_their_offsets(self):
        self.tool("fileinfo", "add", "Clip.mkv", "duration", 100.25, "playPosition", 12.5, "thumbnailTime", -1,
                  "playDone", 1, "title", "T", "album", "Al", "artist", "Ar", "width", 1920, "height", 1080,
                  "decodingMethod", 2, "audioIndex", 3, "sub1index", 4, "sub2index", 5, "sub1delay", -0.5,
                  "sub2delay", 0.75, "openFailed", 1, "crashed", 1, "firstTry", 2, "useColorEffect", 1,
                  "colorEffect", 0.5, "encoding", 0x20001, "audioBoost", 1.5, "audioDelay", -0.25)
        expected = record("Clip.mkv", duration=100.25, playPosition=12.5, thumbnailTime=-1.0, playDone=1.0,
                          title=b"T", album=b"Al", artist=b"Ar", width=1920, height=1080, decodingMethod=2,
                          audioIndex=3, sub1index=4, sub2index=5, sub1delay=-0.5, sub2delay=0.75, openFailed=1,
                          crashed=1, firstTry=2, useColorEffect=1, colorEffect=[0.5] * 8, encoding=0x20001,
                          audioBoost=1.5, audioDelay=-0.25)
        self.assertEqual(self.read("fileInfo.dat"), expected)

    def test_names_share_records_by_last_component_and_browser_has_one(self):
        self.tool("fileinfo", "add", "/a/Clip.mkv", "playPosition", 30)
        self.tool("fileinfo", "add", "/b/Clip.mkv")
        self.tool("fileinfo", "add", "http://example.invalid/v.mp4", "--browser", "playPosition", 3)
        self.tool("fileinfo", "add", "Other.mkv", "--browser")
        recs = self.records()
        self.assertEqual([text(r["filename"]) for r in recs], ["Clip.mkv", "browser"])
        self.assertEqual([r["playPosition"] for r in recs], [30.0, 3.0])

    def test_long_names_are_cut_to_1024_bytes_and_still_found(self):
        name = "n" * 1100 + ".mkv"
        self.tool("fileinfo", "add", "/x/" + name, "playPosition", 9)
        self.tool("fileinfo", "add", name[:1024], "width", 640)
        recs = self.records()
        self.assertEqual(len(recs), 1)
        self.assertEqual(recs[0]["filename"], b"n" * 1024)
        self.assertEqual((recs[0]["playPosition"], recs[0]["width"]), (9.0, 640))

    def test_a_partial_record_is_ignored_and_single_writes_stay_in_place(self):
        tail = b"\x7f" * (3000 - 2 * RECORD_SIZE)
        original = record("a.mkv", playPosition=1.0) + record("b.mkv", playPosition=2.0, title=b"B") + tail
        self.write("fileInfo.dat", original)
        dump = self.dump()["fileInfo"]
        self.assertEqual((dump["count"], dump["capacity"]), (2, 18))
        self.tool("fileinfo", "add", "b.mkv", "playPosition", 77)
        data = self.read("fileInfo.dat")
        self.assertEqual(len(data), 3000)
        self.assertEqual(data[:RECORD_SIZE + 1036], original[:RECORD_SIZE + 1036])
        self.assertEqual(struct.unpack_from("<f", data, RECORD_SIZE + 1036)[0], 77.0)
        self.assertEqual(data[RECORD_SIZE + 1040:], original[RECORD_SIZE + 1040:])

    def test_a_new_record_past_the_end_rewrites_the_whole_file(self):
        self.write("fileInfo.dat", record("a.mkv") + record("b.mkv") + b"junk")
        self.tool("fileinfo", "add", "c.mkv", "playPosition", 5)
        self.assertEqual(self.read("fileInfo.dat"), record("a.mkv") + record("b.mkv") + record("c.mkv",
                                                                                                 playPosition=5.0))

    def test_damaged_records_keep_everything_before_the_damage(self):
        long_key = b"k" * 1024
        good = [record("a.mkv", playPosition=4.0, title=b"t" * 64), record(long_key, width=320),
                record("bad.mkv", playPosition=float("nan"), duration=float("inf"), width=-5, height=-1,
                       decodingMethod=9, encoding=-9, audioBoost=float("nan"), colorEffect=[float("nan")] * 8)]
        self.write("fileInfo.dat", b"".join(good) + record("cut.mkv")[:700])
        recs = self.dump()["fileInfo"]["records"]
        self.assertEqual([r["filename"] for r in recs], ["a.mkv", "k" * 1024, "bad.mkv"])
        self.assertEqual(recs[0]["title"], "t" * 64)
        bad = recs[2]
        self.assertEqual((bad["playPosition"], bad["duration"], bad["width"], bad["height"]), (0, 0, 0, 0))
        self.assertEqual((bad["decodingMethod"], bad["encoding"], bad["audioBoost"]), (0, -1, 0))
        self.assertEqual(bad["colorEffect"], [0] * 8)
        # The unterminated key is still found, and a save keeps the whole records.
        self.tool("fileinfo", "add", "k" * 1024, "height", 240)
        recs = self.records()
        self.assertEqual(len(recs), 3)
        self.assertEqual((recs[1]["width"], recs[1]["height"]), (320, 240))
        self.tool("fileinfo", "write")
        self.assertEqual(len(self.read("fileInfo.dat")), 3 * RECORD_SIZE)
        self.assertEqual(self.read("fileInfo.dat")[:RECORD_SIZE], good[0])

    def test_clear_empties_the_file(self):
        self.tool("fileinfo", "add", "a.mkv", "playPosition", 3)
        self.tool("fileinfo", "add", "b.mkv")
        self.tool("fileinfo", "clear")
        self.assertEqual(len(self.read("fileInfo.dat")), 0)
        self.tool("fileinfo", "add", "a.mkv")
        self.assertEqual(self.read("fileInfo.dat"), record("a.mkv"))



if __name__ == "__main__":
    unittest.main()
