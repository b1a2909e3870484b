"""The byte layouts of "settings.dat" and "fileInfo.dat", written out independently of the C++ code, and a runner
for store-tool. Shared by the store tests."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

TOOLS = os.environ.get("KESTREL_TOOLS_DIR") or os.path.join(
    os.environ.get("KESTREL_BUILD_DIR", "build"), "tests", "tools")
SOURCE = os.environ.get("KESTREL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
STORE_TOOL = os.path.join(TOOLS, "store-tool")

SETTINGS_SIZE = 2284
RECORD_SIZE = 1368

# (offset, struct code, name) of "settings.dat"; "16s"-style codes are raw bytes.
SETTINGS_FIELDS = [
    (0, "i", "version"), (4, "i", "carriedOver"), (8, "i", "resetMark"), (12, "i", "aspect"),
    (16, "i", "reserved16"), (20, "i", "decodeMode"), (24, "i", "useResume"), (28, "i", "subtitleEncoding"),
    (32, "i", "tvResolution"), (36, "f", "captionSize"), (40, "i", "captionOutline"), (44, "i", "captionColor"),
    (48, "f", "captionPosition"), (52, "i", "useRetina"), (56, "i", "useLandscape"), (60, "i", "reserved60"),
    (64, "i", "useAutoPlayNext"), (68, "i", "folderSort"), (72, "i", "swipeLeft"), (76, "i", "swipeRight"),
    (80, "i", "swipeUp"), (84, "i", "swipeDown"), (88, "i", "swipe2Left"), (92, "i", "swipe2Right"),
    (96, "i", "swipe2Up"), (100, "i", "swipe2Down"), (104, "16s", "reserved104"), (120, "i", "tap1Finger"),
    (124, "i", "tap2Finger1"), (128, "i", "tap2Finger"), (132, "i", "tap3Finger"), (136, "i", "useGestureMessage"),
    (140, "i", "useMultitasking"), (144, "i", "useAutoHideMenu"), (148, "i", "ftpPort"), (152, "i", "httpPort"),
    (156, "i", "ftpEncoding"), (160, "i", "useITunesBackup"), (164, "f", "closedCaptionSize"),
    (168, "i", "closedCaptionOutline"), (172, "i", "closedCaptionColor"), (176, "f", "closedCaptionPosition"),
    (180, "i", "useHybrid"), (184, "i", "useCellular"), (188, "12s", "reserved188"), (200, "f", "brightness"),
    (204, "16s", "reserved204"), (220, "i", "rotationLock"), (224, "i", "flip"), (228, "i", "useDolbyMobile"),
    (232, "i", "useHideVolume"), (236, "2048s", "browserAddress"),
]

RECORD_FIELDS = [
    (0, "1024s", "filename"), (1024, "q", "filesize"), (1032, "f", "duration"), (1036, "f", "playPosition"),
    (1040, "f", "thumbnailTime"), (1044, "f", "playDone"), (1048, "64s", "title"), (1112, "64s", "album"),
    (1176, "64s", "artist"), (1240, "i", "width"), (1244, "i", "height"), (1248, "i", "decodingMethod"),
    (1252, "i", "audioIndex"), (1256, "i", "videoIndex"), (1260, "i", "sub1index"), (1264, "i", "sub2index"),
    (1268, "f", "sub1delay"), (1272, "f", "sub2delay"), (1276, "i", "openFailed"), (1280, "i", "crashed"),
    (1284, "i", "firstTry"), (1288, "i", "useHWDecoding"), (1292, "i", "useColorEffect"),
    (1296, "8f", "colorEffect"), (1328, "i", "encoding"), (1332, "f", "audioBoost"), (1336, "f", "audioDelay"),
    (1340, "6f", "reserved"), (1364, "4s", "padding"),
]


def unpack(fields, data):
    out = {}
    for off, code, name in fields:
        values = struct.unpack_from("<" + code, data, off)
        out[name] = values[0] if len(values) == 1 else list(values)
    return out


def pack(fields, size, values):
    data = bytearray(size)
    for off, code, name in fields:
        if name in values:
            v = values[name]
            struct.pack_into("<" + code, data, off, *(v if isinstance(v, (list, tuple)) else [v]))
    return bytes(data)


def text(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def settings_image(size=SETTINGS_SIZE, **values):
    return pack(SETTINGS_FIELDS, SETTINGS_SIZE, values)[:size]


def record(name, **values):
    values["filename"] = name.encode() if isinstance(name, str) else name
    values.setdefault("sub2index", -1)
    values.setdefault("encoding", -1)
    return pack(RECORD_FIELDS, RECORD_SIZE, values)


def strings_table(name):
    table = {}
    with open(os.path.join(SOURCE, "resources", "strings", name + ".strings"), encoding="utf-8") as f:
        for key, value in re.findall(r'"((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;', f.read()):
            table[key] = value  # the last definition wins, as in the program
    return table


def expected_default_encoding():
    custom = strings_table("custom")
    try:
        groups = strings_table("encoding")
    except FileNotFoundError:
        return -1
    if "defaultEncoding" not in custom:
        return -1
    for i in range(100):
        if groups.get("ENCODING%d" % i) == custom["defaultEncoding"]:
            return i << 16
    return -1


class StoreCase(unittest.TestCase):
    """A fresh Documents root per test."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kestrel-store-")
        self.docs = os.path.join(self.root, "Documents")
        self.internal = os.path.join(self.docs, ".__InternalData__")
        os.makedirs(self.internal)
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def tool(self, *args, check=True, env=None):
        p = subprocess.run([STORE_TOOL, self.docs] + [str(a) for a in args], capture_output=True, text=True,
                           env=env or self.env, timeout=60)
        if check and p.returncode != 0:
            self.fail("store-tool %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
        return p

    def dump(self):
        return json.loads(self.tool("dump").stdout)

    def path(self, name):
        return os.path.join(self.internal, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def settings(self):
        data = self.read("settings.dat")
        self.assertEqual(len(data), SETTINGS_SIZE)
        return unpack(SETTINGS_FIELDS, data)

    def records(self):
        data = self.read("fileInfo.dat")
        return [unpack(RECORD_FIELDS, data[i:i + RECORD_SIZE]) for i in range(0, len(data) - RECORD_SIZE + 1,
                                                                                RECORD_SIZE)]
