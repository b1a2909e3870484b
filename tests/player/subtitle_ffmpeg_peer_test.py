#!/usr/bin/env python3
"""Subtitle parsing checked against FFmpeg's own readers of the same files, and large or hostile files.

Each fixture is written in a temporary folder; sub-dump prints our cues, and `ffmpeg -i FILE -f srt -` gives
FFmpeg's. Texts are compared without mark-up (tags, override blocks, entities) and blank lines."""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

TOOLS = os.environ.get("KESTREL_TOOLS_DIR", os.path.join(os.environ.get("KESTREL_BUILD_DIR", "build"), "tests/tools"))
SUB_DUMP = os.path.join(TOOLS, "sub-dump")


def sub_dump(path, encoding=None, timeout=120):
    args = [SUB_DUMP, path] + ([str(encoding)] if encoding is not None else [])
    out = subprocess.run(args, capture_output=True, timeout=timeout, check=True).stdout.decode("utf-8")
    cues = []
    for line in out.splitlines():
        start, end, lang, text = line.split("\t", 3)
        cues.append((int(start), int(end), lang, text.replace("\\n", "\n")))
    return cues


def srt_time(t):
    h, m, rest = t.split(":")
    s, ms = rest.split(",")
    return ((int(h) * 60 + int(m)) * 60 + int(s)) * 1000 + int(ms)


def ffmpeg_cues(path, fmt=None):
    args = ["ffmpeg", "-nostdin", "-v", "error"] + (["-f", fmt] if fmt else []) + ["-i", path, "-f", "srt", "-"]
    out = subprocess.run(args, capture_output=True, timeout=60, check=True).stdout.decode("utf-8")
    cues = []
    for block in re.split(r"\n\s*\n", out.replace("\r\n", "\n").strip()):
        lines = block.split("\n")
        if len(lines) < 2 or "-->" not in lines[1]:
            continue
        a, b = [x.strip() for x in lines[1].split("-->")]
        cues.append((srt_time(a), srt_time(b), "\n".join(lines[2:])))
    return cues


def norm(text):
    text = re.sub(r"(?i)<br\s*/?>", "\n", text)
    text = re.sub(r"<[^>]*>", "", text)
    text = re.sub(r"\{[^}]*\}", "", text)
    text = text.replace("&nbsp;", " ").replace("\r", "\n")
    # Our caption text shows an ASS override block as one space.
    lines = [re.sub(r" +", " ", l).strip() for l in text.split("\n")]
    return "\n".join(l for l in lines if l)


# One master list of cues: multi-line, tags, non-Latin text, listed out of order.
MASTER = [
    (1000, 2500, "Hello <i>there</i>\nsecond line"),
    (61000, 62250, "한국어 자막 — 日本語"),
    (3000, 4000, "Out of order <b>bold</b>"),
    (3723456, 3725000, "An hour in"),
    (5000, 7500, "Ünïcödé “quotes” €"),
]


def ms_to_srt(ms):
    return "%02d:%02d:%02d,%03d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000)


def write_srt(path, cues, newline="\n"):
    parts = []
    for i, (a, b, text) in enumerate(cues, 1):
        parts.append("%d\n%s --> %s\n%s\n\n" % (i, ms_to_srt(a), ms_to_srt(b), text))
    with open(path, "w", encoding="utf-8", newline=newline) as f:
        f.write("".join(parts))


class FFmpegComparison(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def compare(self, path, fmt=None, end_offset=0, tolerance=0, ends=True, drop_blank=True):
        ours = [(a, b, norm(t)) for a, b, _, t in sub_dump(path)]
        theirs = [(a, b, norm(t)) for a, b, t in ffmpeg_cues(path, fmt)]
        if drop_blank:
            ours = [c for c in ours if c[2]]
            theirs = [c for c in theirs if c[2]]
        ours.sort(key=lambda c: (c[0], c[2]))
        theirs.sort(key=lambda c: (c[0], c[2]))
        self.assertEqual(len(ours), len(theirs), (ours, theirs))
        self.assertGreater(len(ours), 0)
        for o, t in zip(ours, theirs):
            self.assertEqual(o[2], t[2])
            self.assertLessEqual(abs(o[0] - t[0]), tolerance, (o, t))
            if ends and o[1] >= 0:
                self.assertLessEqual(abs(o[1] - (t[1] + end_offset)), tolerance, (o, t))
        return ours

    def test_subrip_lf_and_crlf(self):
        for newline in ("\n", "\r\n"):
            p = self.path("master.srt")
            write_srt(p, MASTER, newline)
            # Our cues end one millisecond before the written end.
            cues = self.compare(p, end_offset=-1)
            self.assertEqual(len(cues), len(MASTER))

    def test_ass_written_by_ffmpeg(self):
        write_srt(self.path("master.srt"), MASTER)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", self.path("master.srt"), self.path("m.ass")],
                       check=True, timeout=60)
        self.compare(self.path("m.ass"), tolerance=1)

    def test_ssa(self):
        ssa = ("[Script Info]\nScriptType: v4.00\n\n[V4 Styles]\n"
               "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, TertiaryColour, BackColour, Bold, "
               "Italic, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, AlphaLevel, Encoding\n"
               "Style: Default,Arial,20,16777215,65535,65535,0,0,0,1,2,2,2,10,10,10,0,0\n\n[Events]\n"
               "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
               "Dialogue: Marked=0,0:00:01.00,0:00:02.50,Default,,0000,0000,0000,,First{\\i1} styled{\\i0}\\Nline\n"
               "Dialogue: Marked=0,0:00:04.20,0:00:05.00,Default,,0000,0000,0000,,Comma, inside\n"
               "Dialogue: Marked=0,0:00:03.00,0:00:04.00,Default,,0000,0000,0000,,Before\n")
        with open(self.path("x.ass"), "w", encoding="utf-8") as f:
            f.write(ssa)
        self.compare(self.path("x.ass"), tolerance=1)

    def test_sami_several_languages(self):
        sami = ("<SAMI>\n<HEAD>\n<STYLE TYPE=\"text/css\">\n<!--\nP { margin-left:8pt; }\n"
                ".ENCC { Name:English; lang:en-US; }\n.KRCC { Name:Korean; lang:ko-KR; }\n-->\n</STYLE>\n</HEAD>\n"
                "<BODY>\n"
                "<SYNC Start=1000><P Class=ENCC>Hello<br>World\n"
                "<SYNC Start=1000><P Class=KRCC>안녕하세요\n"
                "<SYNC Start=2500><P Class=ENCC>&nbsp;\n"
                "<SYNC Start=2500><P Class=KRCC>&nbsp;\n"
                "<SYNC Start=3000><P Class=ENCC><font color=\"#ffff00\">Second</font>\n"
                "<SYNC Start=3000><P Class=KRCC>두 번째\n"
                "<SYNC Start=4000><P Class=ENCC>&nbsp;\n"
                "<SYNC Start=4000><P Class=KRCC>&nbsp;\n"
                "</BODY>\n</SAMI>\n")
        with open(self.path("x.smi"), "w", encoding="utf-8") as f:
            f.write(sami)
        # FFmpeg keeps one stream and ends a cue at the next SYNC of any language; compare starts and texts.
        ours = self.compare(self.path("x.smi"), ends=False)
        langs = {lang for _, _, lang, t in sub_dump(self.path("x.smi"))}
        self.assertEqual(langs, {"ENCC", "KRCC"})
        self.assertEqual(len(ours), 4)

    def test_sami_one_language_ends(self):
        sami = ("<SAMI><BODY>\n<SYNC Start=1000><P Class=ENCC>One\n<SYNC Start=2000><P Class=ENCC>&nbsp;\n"
                "<SYNC Start=\"3000\"><P Class=ENCC>Two\n<SYNC Start=4500><P Class=ENCC>&nbsp;\n</BODY></SAMI>\n")
        with open(self.path("y.smi"), "w", encoding="utf-8") as f:
            f.write(sami)
        self.compare(self.path("y.smi"))

    def test_microdvd_with_and_without_frame_rate_line(self):
        body = "{250}{300}Hi|there\n{25}{60}{y:i}First\n{1000}{1100}Later\n"
        for name, text in (("plain.txt", body), ("rated.txt", "{1}{1}25.000\n" + body)):
            with open(self.path(name), "w", encoding="utf-8") as f:
                f.write(text)
            # FFmpeg truncates the end time where we round.
            self.compare(self.path(name), fmt="microdvd", tolerance=1)

    def test_bracketed_time(self):
        with open(self.path("b.txt"), "w", encoding="utf-8") as f:
            f.write("[10][25]Hello|World\n[40][52]Next\n[30][38]Earlier\n[600][655]Late\n")
        self.compare(self.path("b.txt"), fmt="mpl2")

    def test_encoding_chosen_matches_ffmpeg_charenc(self):
        write_srt(self.path("u.srt"), [(1000, 2000, "안녕하세요 자막"), (3000, 4000, "둘째 줄")])
        with open(self.path("u.srt"), encoding="utf-8") as f:
            data = f.read().encode("cp949")
        with open(self.path("k.srt"), "wb") as f:
            f.write(data)
        ours = [(a, norm(t)) for a, _, _, t in sub_dump(self.path("k.srt"), (1 << 16) | 0)]  # Korean, Auto
        args = ["ffmpeg", "-nostdin", "-v", "error", "-sub_charenc", "CP949", "-i", self.path("k.srt"), "-f", "srt", "-"]
        out = subprocess.run(args, capture_output=True, check=True, timeout=60).stdout.decode("utf-8")
        self.assertIn("안녕하세요 자막", out)
        self.assertEqual(ours, [(1000, "안녕하세요 자막"), (3000, "둘째 줄")])


class LargeAndHostileFiles(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_dump(self, name, data):
        p = os.path.join(self.dir, name)
        with open(p, "wb") as f:
            f.write(data)
        started = time.monotonic()
        r = subprocess.run([SUB_DUMP, p], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
        self.assertIn(r.returncode, (0, 1), name)  # parsed or refused, never a crash
        os.unlink(p)
        return r.stdout.count(b"\n"), time.monotonic() - started

    def test_large_subrip_up_to_the_size_cap_and_beyond(self):
        # A subtitle file up to 8 MiB is read in full, every cue of it; a larger one is not read at all.
        cap = 8 << 20
        for limit, whole in ((cap, True), (50 * 1024 * 1024, False)):
            parts, size, i = [], 0, 0
            while True:
                ms = i * 1000
                s = "%d\n%s --> %s\nCue number %d with some text\nsecond line\n\n" % (
                    i + 1, ms_to_srt(ms), ms_to_srt(ms + 900), i)
                if size + len(s) > limit:
                    break
                parts.append(s)
                size += len(s)
                i += 1
            lines, _ = self.run_dump("big.srt", "".join(parts).encode())
            self.assertEqual(lines, i if whole else 0, limit)

    def test_fifty_megabytes_of_markers(self):
        mb50 = 50 * 1024 * 1024
        cases = {
            "brackets.txt": b"[" * mb50,
            "braces.txt": b"{1}{" + b"{" * mb50,
            "sync.smi": b"<P>" + b"<SYNC Start=" * (mb50 // 12),
            "paragraphs.smi": b"<P>\n" + b"<SYNC Start=1><P ID=abcdefghijkl>x\n" * (mb50 // 34),
            "arrows.srt": b"->" * (mb50 // 2),
            "dialogue.ass": b"Dialogue:" + b"," * mb50,
            "utf16.srt": "[".encode("utf-16") * (mb50 // 4),
        }
        for name, data in cases.items():
            self.run_dump(name, data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
