/*
 * Loads small subtitle files in each supported format and checks the timed entries the parser
 * makes of them. SubRip, bracketed, MicroDVD and ASS cues become two entries, the text at the
 * start time and an empty one at the end; SAMI has start times only, so the next entry of a
 * language ends the one before. Entries lie in one list, and each language holds indices into it
 * and a cursor. getTimeInfo looks at the time under the cursor, getText returns the text and moves
 * on, and seek places the cursors, which is how a caption loop plays them. The fixture answers
 * UTF-8 for every path while a test runs.
 */
#include "player/ASSParser.h"
#include "player/SubtitleParser.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

namespace {

// Every file in these tests is UTF-8 text, read with the Unicode group's UTF-8 entry.
SubtitleEncoding utf8Value() {
    // The group index sits above bit 16, so group 0 leaves just the entry index. Looking the entry
    // up by name keeps this right if the list is reordered.
    return (0 << 16) | subtitleEncodingEntries(0).indexOf(QStringLiteral("UTF-8"));
}

class SubtitleParserTest : public testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so no test writes to a
        // directory that was not created.
        ASSERT_TRUE(dir.isValid());
        setSubtitleEncodingStore({[](const QString&) { return utf8Value(); }, {}});
    }
    void TearDown() override { setSubtitleEncodingStore({}); }

    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Parses a file of that name holding the bytes; 1 on success.
    int load(SubtitleParser& p, const QString& name, const QByteArray& bytes) {
        // The extension decides which format is tried first, so the name matters as much as the
        // bytes. One parser may load several files in turn; each load replaces the entries of the
        // last.
        p.setFilename(write(name, bytes));
        return p.parsing();
    }
    // (time in ms, prepared text) of the entries of one language, in order.
    static std::vector<std::pair<long, QString>> entries(const SubtitleParser& p, int row = 0) {
        std::vector<std::pair<long, QString>> out;
        const SubtitleLanguage* lang = p.getLanguage(row);
        // A row without a language gives an empty list rather than a crash.
        for (int k = 0; lang && k < lang->count; ++k) {
            const int i = lang->indices[static_cast<size_t>(k)];
            // Times are held in seconds as floating point, where 2.499 may lie a little below its
            // decimal value. Rounding gives 2499 where truncating could give 2498.
            out.emplace_back(std::lround(p.sentenceTime(i) * 1000), p.preparedText(i));
        }
        return out;
    }

    QTemporaryDir dir;
};

using Entries = std::vector<std::pair<long, QString>>;

TEST_F(SubtitleParserTest, SubRipCuesEndOneMillisecondEarly) {
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.srt", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n\n"),
              1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeSubRip);
    ASSERT_EQ(p.getLanguageCount(), 1);
    // SubRip has no language classes, so all its cues share one language under a fixed name.
    EXPECT_STREQ(p.getLanguage(0)->name, "DEFAULT");
    // An end at 2,500 is stored as 2499, which puts the clearing entry ahead of a cue that starts
    // at exactly 2,500. The last cue loses its trailing line breaks, while the one before keeps
    // one.
    EXPECT_EQ(entries(p), (Entries{{1000, "Hello\n"}, {2499, ""}, {3000, "Bye"}, {3999, ""}}));
}

TEST_F(SubtitleParserTest, SubRipTextRanges) {
    // Two results need explaining. In the arrow case the first cue comes out empty, because what
    // stands just before a time line is taken off as cue number and blank line. In the last case
    // ",5" means 5 milliseconds and not half a second, so 00 00 05,5 starts at 5005, and 0:0:6,0
    // ends at 6000 less one.
    struct Case {
        const char* name;
        QByteArray file;
        Entries want;
    } cases[] = {
        // The cue number and blank line before the next time line are not text; CR LF keeps the LF after the
        // time line's CR.
        {"crlf",
         "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\nB\r\n\r\n12\r\n00:00:03,000 --> 00:00:04,000\r\nC\r\n",
         {{1000, "\nA\r\nB\r\n\r"}, {1999, ""}, {3000, "\nC"}, {3999, ""}}},
        // A text line with "->" is a time line of its own, with the times of the one before.
        {"arrow in text",
         "1\n00:00:01,000 --> 00:00:02,000\nx\n\nleft -> right\nmore\n\n\n",
         {{1000, ""}, {1000, "more"}, {1999, ""}, {1999, ""}}},
        // The last cue keeps its text whether one or several line breaks end the file, or none.
        {"last cue, one break", "1\n00:00:01,000 --> 00:00:02,000\nEnd\n", {{1000, "End"}, {1999, ""}}},
        {"last cue, no break", "1\n00:00:01,000 --> 00:00:02,000\nEnd", {{1000, "End"}, {1999, ""}}},
        // Any single separators, and out-of-order cues come out sorted.
        {"separators and order",
         "1\n00:00:09.000 --> 00:00:10.000\nB\n\n2\n00:00:01:000 --> 00:00:02:000\nA\n\n3\n00 00 05,5 --> 0:0:6,0\nM\n",
         {{1000, "A\n"}, {1999, ""}, {5005, "M"}, {5999, ""}, {9000, "B\n"}, {9999, ""}}},
    };
    for (const auto& c : cases) {
        // A new parser for each case, so that no format, frame rate or cursor is carried over.
        SubtitleParser p;
        ASSERT_EQ(load(p, "a.srt", c.file), 1) << c.name;
        EXPECT_EQ(entries(p), c.want) << c.name;
    }
}

TEST_F(SubtitleParserTest, SubRipWithTagsIsMarkedForTheCaptionView) {
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.srt", "1\n00:00:01,000 --> 00:00:02,000\n<i>Hi</i>\n"), 1);
    // The <srt> mark is put in front only where the cue has tags; plain SubRip cues come back
    // unmarked.
    EXPECT_EQ(p.getText(0), QStringLiteral("<srt><i>Hi</i>"));
}

TEST_F(SubtitleParserTest, SamiLanguagesClassesAndTimes) {
    // A paragraph without a class belongs to the class last named, so the cue at 1500 joins KRCC.
    // The cue at 500 comes before any class and falls to the starting one.
    const QByteArray sami = "<SAMI><BODY>\n"
                            "<SYNC Start=500><P>before any class\n"
                            "<SYNC Start=1000><P Class=ENCC>Hello\n"
                            "<SYNC Start=1000><P Class=KRCC>Annyeong\n"
                            "<SYNC Start=\"1500\"><P>quoted start, still KRCC\n"
                            "<SYNC Start=2000><P Class=ENCC>&nbsp;\n"
                            "<sync start=3000><p class=encc>lower case\n"
                            "</BODY></SAMI>\n";
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.smi", sami), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeSAMI);
    ASSERT_EQ(p.getLanguageCount(), 2);
    EXPECT_STREQ(p.getLanguage(0)->name, "KRCC"); // "KrCc" before any class
    // Languages are numbered in the order they first appear. Class names are compared in upper
    // case, so encc adds to ENCC instead of opening a third language.
    EXPECT_STREQ(p.getLanguage(1)->name, "ENCC");
    EXPECT_EQ(entries(p, 0),
              (Entries{{500, "before any class\n"}, {1000, "Annyeong\n"}, {1500, "quoted start, still KRCC\n"}}));
    // The &nbsp; cue is kept as an entry, since it is what clears the caption. The last cue runs
    // to the end of the file and takes the closing tags with it.
    EXPECT_EQ(entries(p, 1), (Entries{{1000, "Hello\n"}, {2000, "&nbsp;\n"}, {3000, "lower case\n</BODY></SAMI>\n"}}));
    // A row outside the list gives null, on either side.
    EXPECT_EQ(p.getLanguage(3), nullptr);
    EXPECT_EQ(p.getLanguage(-1), nullptr);
}

TEST_F(SubtitleParserTest, SamiWithoutParagraphNearTheStartDoesNotLoad) {
    SubtitleParser p;
    // The spaces push the first P tag beyond the stretch at the start that is searched for one.
    // There is no arrow either, so the SubRip fallback finds nothing.
    QByteArray late = "<SAMI><BODY>" + QByteArray(5000, ' ') + "\n<SYNC Start=1000><P>x\n";
    EXPECT_EQ(load(p, "a.smi", late), 0);
    EXPECT_EQ(load(p, "b.smi", ""), 0);
}

TEST_F(SubtitleParserTest, SamiFallsBackToSubRipAndBack) {
    SubtitleParser p;
    // A bare P in the cue text does not make the file SAMI. The extension is only a first guess,
    // and fileType reports the format that worked.
    ASSERT_EQ(load(p, "a.smi", "1\n00:00:01,000 --> 00:00:02,000\nP is here\n"), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeSubRip);
    ASSERT_EQ(load(p, "b.srt", "<SYNC Start=1000><P>x\n"), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeSAMI);
}

TEST_F(SubtitleParserTest, BracketedTextAndMicroDVD) {
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.txt", "[10][25]Hello|World\n"), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeText);
    // Bracketed times are tenths of a second: 10 is 1000 ms and 25 is 2500 ms. The end is not
    // moved a millisecond earlier as in SubRip, and each | becomes CR LF.
    EXPECT_EQ(entries(p), (Entries{{1000, "Hello\r\nWorld"}, {2500, ""}}));

    ASSERT_EQ(load(p, "b.txt", "{250}{300}Hi\n{400}{450}{y:i}styled|two\n"), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeMicroDVD);
    // Frames are turned into seconds when a time is asked for, so a rate set after loading still
    // counts: 250 frames at 25 a second are 10000 ms. The {y:i} block leaves one space behind.
    p.setFPS(25);
    EXPECT_EQ(entries(p), (Entries{{10000, "Hi"}, {12000, ""}, {16000, " styled\r\ntwo"}, {18000, ""}}));
    // Without a frame rate from the video, the file's own rate line, or else 23.976.
    p.setFPS(0);
    // 250 / 23.976 is 10.427 seconds.
    EXPECT_EQ(entries(p)[0].first, 10427);
    // The rate is still 0 from above, so the {1}{1} line supplies it; that line does not become a
    // cue.
    ASSERT_EQ(load(p, "c.txt", "{1}{1}25.000\n{250}{300}Hi\n"), 1);
    EXPECT_EQ(entries(p), (Entries{{10000, "Hi"}, {12000, ""}}));
    // A "[" in MicroDVD cue text is no bracketed cue: the file is still read as MicroDVD.
    ASSERT_EQ(load(p, "d.txt", "{250}{300}[laughs] Hi\n"), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeMicroDVD);
    // This file has no rate line, so the rate has to come from here for the times to be round.
    p.setFPS(25);
    EXPECT_EQ(entries(p), (Entries{{10000, "[laughs] Hi"}, {12000, ""}}));
}

TEST_F(SubtitleParserTest, AssDialogueLines) {
    // The later cue comes first in the file to show the sorting, and one line ends in CR LF to
    // show that the CR is dropped. The broken line adds no entry and does not stop the load.
    const QByteArray ass = "[Script Info]\nScriptType: v4.00+\n\n[Events]\n"
                           "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                           "Dialogue: 0,0:00:05.50,0:00:07.00,Default,,0,0,0,,{\\i1}Hi\\Nthere\n"
                           "Dialogue: 0,0:00:01.29,0:00:02.00,Default,,0,0,0,,Commas, kept, here\r\n"
                           "Dialogue: broken line\n";
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.ass", ass), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeASS);
    // Only the commas before the text separate fields; those inside it are kept. The {\i1} block
    // turns into one space and \N into a line break.
    EXPECT_EQ(entries(p), (Entries{{1290, "Commas, kept, here"}, {2000, ""}, {5500, " Hi\nthere"}, {7000, ""}}));
}

TEST_F(SubtitleParserTest, AssParserTextStartRules) {
    // The nested {a{b}c} counts as one block and becomes one space, which makes three with those
    // around it. In the third case the text starts right after the style name default, although
    // digits follow it. In the fourth it starts after the last comma that follows a digit, which
    // leaves "x,no pair".
    struct Case {
        const char* line;
        int layer;
        float start, end;
        const char* text;
    } cases[] = {
        {"Dialogue: 0,0:00:05.50,0:00:07.00,Default,,0,0,0,,{\\i1}Hi\\Nthere", 0, 5.5f, 7.0f, " Hi\nthere"},
        // No ",," and no style name: back from the end over brace blocks to a delimiter after a digit.
        {"Dialogue: 2,0:00:01.00,0:00:02.00,Sign,Name,0,0,0,Fx,Text {a{b}c} end", 2, 1, 2, "Fx,Text   end"},
        {"Dialogue: 1,0:01:00.00,0:01:01.00,default,Actor,0,0,0,fx,lower style", 1, 60, 61,
         "Actor,0,0,0,fx,lower style"},
        {"Dialogue: 0,0:00:01.00,0:00:02.00,Main,A,0,0,0,x,no pair", 0, 1, 2, "x,no pair"},
        {"no colon here", 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        ASSDialogue d;
        ASSParser(c.line, &d);
        EXPECT_EQ(d.layer, c.layer) << c.line;
        EXPECT_FLOAT_EQ(d.start, c.start) << c.line;
        EXPECT_FLOAT_EQ(d.end, c.end) << c.line;
        EXPECT_STREQ(d.text, c.text) << c.line;
    }
    // Text longer than the record is cut at a character boundary.
    std::string longLine = "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x";
    // The text is x and 600 two-byte letters, 1201 bytes. What fits is x and 510 letters, 1021
    // bytes, since one more letter would be cut in half.
    for (int i = 0; i < 600; ++i)
        longLine += "\xc3\xa9";
    ASSDialogue d;
    ASSParser(longLine.c_str(), &d);
    EXPECT_EQ(std::strlen(d.text), 1021u);
    // Half a letter would decode to the replacement character and come back as other bytes, so an
    // unchanged round trip proves a whole last letter.
    EXPECT_EQ(QString::fromUtf8(d.text).toUtf8(), QByteArray(d.text));
}

TEST_F(SubtitleParserTest, LanguagesCursorsAndDelays) {
    const QByteArray sami = "<SAMI><BODY>\n<SYNC Start=1000><P Class=ENCC>one\n<SYNC Start=1000><P Class=KRCC>hana\n"
                            "<SYNC Start=2000><P Class=ENCC>two\n";
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.smi", sami), 1);
    // After a load the first language is current.
    EXPECT_STREQ(p.getCurrentLanguage()->name, "ENCC");
    // A row past the end falls back to the first language, whereas -1 turns the subtitles off and
    // leaves no current language.
    p.setCurrentLanguage(5);
    EXPECT_EQ(p.getCurrentLanguage(), p.getLanguage(0));
    p.setCurrentLanguage(1);
    EXPECT_EQ(p.getCurrentLanguage(), p.getLanguage(1));
    p.setCurrentLanguage(-1);
    EXPECT_EQ(p.getCurrentLanguage(), nullptr);

    // Both values lie far beyond any playing time, so a loop that waits for the next entry never
    // finds one due. 1.0e9 also marks the end of a language, as further down.
    EXPECT_EQ(p.getTimeInfo(-1), 1.0e8f);
    EXPECT_EQ(p.getTimeInfo(7), 1.0e9f);
    EXPECT_EQ(p.getText(-1), QString());
    // The delay is added to the times that getTimeInfo reports: 1 s becomes 1.5 s. A row that does
    // not exist is left alone.
    p.setDelay(0, 0.5f);
    p.setDelay(9, 3.0f); // ignored
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 1.5f);
    // Taking the text moves the cursor, so the next getTimeInfo is about the next entry. Asking
    // for the time alone moves nothing.
    EXPECT_EQ(p.getText(0), QStringLiteral("one\n"));
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 2.5f);
    EXPECT_EQ(p.getText(0), QStringLiteral("two\n"));
    EXPECT_EQ(p.getTimeInfo(0), 1.0e9f); // exhausted
    EXPECT_EQ(p.getText(0), QString());
    // One direction takes the 0.5 s delay off and the other adds it, so the two undo each other.
    EXPECT_FLOAT_EQ(p.timeConversion(10), 9.5f);
    EXPECT_FLOAT_EQ(p.invertTimeConversion(9.5f), 10);
}

TEST_F(SubtitleParserTest, SeekPutsTheCursorBeforeTheLastCue) {
    SubtitleParser p;
    // This gives six entries, at 40, 51.999, 90, 109.999, 150 and 159.999 seconds. The seeks below
    // are easiest to follow against that list.
    ASSERT_EQ(load(p, "a.srt",
                   "1\n00:00:40,000 --> 00:00:52,000\nfirst cue text\n\n"
                   "2\n00:01:30,000 --> 00:01:50,000\nsecond cue text\n\n"
                   "3\n00:02:30,000 --> 00:02:40,000\nthird cue text\n\n\n"),
              1);
    // Into the cue from 90 s to 110 s: the entry before it, then the cue at once, cleared at 110 s.
    p.seek(100);
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 51.999f);
    // Called only to move the cursor on by one entry.
    p.getText(0);
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 90);
    EXPECT_EQ(p.getText(0), QStringLiteral("second cue text\n"));
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 109.999f);
    // Between cues: the end entry of the cue before, which clears the caption at once.
    p.seek(120);
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 109.999f);
    p.getText(0);
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 150);
    // Past everything: the last entry.
    p.seek(1000);
    // The cursor stops on the final clearing entry rather than past it, so a caption still on
    // screen is removed.
    EXPECT_FLOAT_EQ(p.getTimeInfo(0), 159.999f);
}

TEST_F(SubtitleParserTest, CaptionLoopDeliversEveryCueOnceInOrder) {
    SubtitleParser p;
    // The cues run from 3 to 4, 1 to 2 and 2 to 3 seconds, so they have to be sorted before they
    // can play in order.
    ASSERT_EQ(load(p, "a.txt", "[30][40]c\n[10][20]a\n[20][30]b\n"), 1);
    QStringList shown;
    // The inner loop takes everything that is due in one step. At 2 seconds the end of a and the
    // start of b fall together; the end has to come first, or it would wipe b as soon as it
    // appears. After the last entry the time is 1.0e9, which ends the inner loop.
    for (float t = 0; t < 6; t += 0.05f)
        while (p.getTimeInfo(0) <= t)
            shown << p.getText(0);
    EXPECT_EQ(shown, (QStringList{"a", "", "b", "", "c", ""}));
}

TEST_F(SubtitleParserTest, SiblingLookup) {
    // The upper-case extension must be found as well, and SubRip is preferred to the ASS file
    // beside it.
    write("movie.SRT", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
    write("movie.ass", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n");
    SubtitleParser p;
    // The video itself does not exist; only its name is used to look for subtitles. On success the
    // parser takes over the name of the file it found.
    p.setFilename(dir.filePath("movie.mkv"));
    EXPECT_EQ(p.openFileTestWithExtensionChange(), 1);
    EXPECT_EQ(p.getFilename(), dir.filePath("movie.SRT"));
    EXPECT_EQ(p.fileType(), SubtitleFileTypeSubRip);

    write("show.smi", "<SYNC Start=1><P>x\n");
    write("show.ass", "x");
    p.setFilename(dir.filePath("show.ass"));
    EXPECT_EQ(p.openFileTestWithExtensionChange(), 1);
    // The SAMI file wins even though the name asked for is that of an existing ASS file.
    EXPECT_EQ(p.getFilename(), dir.filePath("show.smi"));

    p.setFilename(dir.filePath("none.mkv"));
    EXPECT_EQ(p.openFileTestWithExtensionChange(), 0);
    // When nothing is found the name stays as it was set.
    EXPECT_EQ(p.getFilename(), dir.filePath("none.mkv"));
    p.setFilename(dir.filePath("missing.srt"));
    EXPECT_EQ(p.openFileTestWithExtensionChange(), 0);
    p.setFilename(dir.filePath("short.ts"));
    EXPECT_EQ(p.openFileTestWithExtensionChange(), 0);
}

TEST_F(SubtitleParserTest, ParsingFromMemory) {
    SubtitleParser p;
    const QByteArray srt = "1\n00:00:01,000 --> 00:00:02,000\nfrom memory\n";
    // No file is opened here: the name only supplies the extension, which is matched without
    // regard to case.
    ASSERT_EQ(p.parsingFromMem(QStringLiteral("remote.SRT"), srt, srt.size()), 1);
    EXPECT_EQ(p.fileType(), SubtitleFileTypeSubRip);
    EXPECT_EQ(p.getFileSize(), srt.size());
    EXPECT_EQ(entries(p)[0].second, QStringLiteral("from memory"));
    // A length beyond the bytes is held to them; an unknown extension keeps the previous format.
    ASSERT_EQ(p.parsingFromMem(QStringLiteral("remote.bin"), srt, 1 << 20), 1);
    EXPECT_EQ(p.getFileSize(), srt.size());
    // Empty input fails here just as an empty file does.
    EXPECT_EQ(p.parsingFromMem(QStringLiteral("x.ass"), QByteArray(), 0), 0);
}

TEST_F(SubtitleParserTest, WebVttExport) {
    SubtitleParser p;
    // The &nbsp; cue is not exported, but it ends the first one at 4 seconds. Leading spaces are
    // trimmed and <br> becomes a line break.
    ASSERT_EQ(load(p, "a.smi",
                   "<SAMI><BODY>\n<SYNC Start=2000><P Class=ENCC>  one<br>two\n<SYNC Start=4000><P Class=ENCC>&nbsp;\n"
                   "<SYNC Start=7251><P Class=ENCC>last\n"),
              1);
    // Exported times are half the cue times: 2 and 4 seconds become 1.000 and 2.000, and 7.251
    // gives 3.6255, written as 3.625. The last cue has nothing after it to end it and is given 2.5
    // seconds in the output.
    EXPECT_EQ(p.getSubtitleToPip(0, 10), QStringLiteral("00:00:01.000 --> 00:00:02.000\none\ntwo\n\n"
                                                        "00:00:03.625 --> 00:00:06.125\nlast\n\n"));
    // No cue falls into this range, so the result is empty.
    EXPECT_EQ(p.getSubtitleToPip(50, 10), QString());
    p.setCurrentLanguage(-1);
    EXPECT_EQ(p.getSubtitleToPip(0, 10), QString());

    // With two languages, a cue ends at the next cue of its own language, not at the other language's cue.
    ASSERT_EQ(load(p, "b.smi",
                   "<SAMI><BODY>\n<SYNC Start=1000><P Class=ENCC>Hello\n<SYNC Start=1000><P Class=KRCC>Annyeong\n"
                   "<SYNC Start=3000><P Class=ENCC>&nbsp;\n<SYNC Start=4000><P Class=KRCC>&nbsp;\n"),
              1);
    p.setCurrentLanguage(0);
    // Hello runs from 1 to 3 seconds, which is 0.500 to 1.500 after halving. Annyeong runs to 4
    // seconds and so ends at 2.000 below.
    EXPECT_EQ(p.getSubtitleToPip(0, 10), QStringLiteral("00:00:00.500 --> 00:00:01.500\nHello\n\n"));
    p.setCurrentLanguage(1);
    EXPECT_EQ(p.getSubtitleToPip(0, 10), QStringLiteral("00:00:00.500 --> 00:00:02.000\nAnnyeong\n\n"));
}

TEST_F(SubtitleParserTest, TextCleaners) {
    SubtitleParser p;
    // Each brace block leaves one space so that the words around it stay apart, and both \n and \N
    // become line breaks. An unclosed brace swallows the rest of the text and also leaves a space.
    EXPECT_EQ(p.removeAssTag(QStringLiteral("a{\\b1}b\\nc\\Nd{unterminated")), QStringLiteral("a b\nc\nd "));
    // Here a tag leaves nothing behind, and an unclosed one drops the rest.
    EXPECT_EQ(SubtitleParser::removeTag(QStringLiteral("<b>bold</b> <unterminated")), QStringLiteral("bold "));
}

TEST_F(SubtitleParserTest, MalformedInputLoadsOrFailsCleanly) {
    // A result of 1 says only that the format was accepted, not that there is a usable cue. The
    // checks after the load matter more: whatever was accepted must also play, export and give
    // finite times.
    struct Case {
        const char* name;
        QByteArray bytes;
        int result;
    } cases[] = {
        {"empty.srt", "", 0},
        {"empty.smi", "", 0},
        {"empty.txt", "", 0},
        {"empty.ass", "", 0},
        {"nul.srt", QByteArray(64, '\0'), 0},
        {"unterminated.smi", "<SAMI><P><SYNC Start=100\n<SYNC Start=200><P Class=ENCC\n", 1},
        {"unterminated2.smi", "<P>\n<SYNC Start=1>", 1},
        {"unterminated.ass", "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1 never closed\n", 1},
        {"fields.ass", "Dialogue:\nDialogue: ,\nDialogue: 0,1,2,3\n", 1},
        {"unterminated.txt", "{12}{\n{1}{2\n[1][\n", 1},
        {"huge-times.srt", "1\n99999999999:99999999999:99999999999,99999999999 --> -99999999999:0:0,0\nx\n", 1},
        {"huger-times.srt", "1\n5555555555555:5:5,5 --> 9999999999999999:0:0,9999999999999999\nx\n", 1},
        {"huge-frames.txt", "{99999999999999}{-99999999999999}x\n", 1},
        {"only-arrow.srt", "->", 1},
    };
    for (const auto& c : cases) {
        SubtitleParser p;
        EXPECT_EQ(load(p, c.name, c.bytes), c.result) << c.name;
        for (int row = 0; row < p.getLanguageCount(); ++row) {
            p.seek(5);
            // This ends only if each getText moves the cursor and a used-up language answers
            // 1.0e9; a stuck cursor would hang the test.
            while (p.getTimeInfo(row) < 1.0e9f)
                p.getText(row);
        }
        // The range is wide enough to send nearly every cue through the export.
        p.getSubtitleToPip(0, 1e6f);
        // Numbers too long for an integer must not end up as infinity or NaN, because comparisons
        // of times in sorting and playing would then break down.
        for (int i = 0; i < p.sentenceCount(); ++i)
            EXPECT_TRUE(std::isfinite(p.sentenceTime(i))) << c.name;
    }
}

// Lines built to make a backtracking time-line matcher quadratic (a long run of dots after the arrow, or a long
// dotted line in a file that has arrows elsewhere) parse in one pass. The parse runs in sub-dump under a watchdog
// that is only a hang guard: five such 800 KB lines once took many minutes.
TEST_F(SubtitleParserTest, HostileLinesParseInOnePass) {
    // Repeated five times, these make files of about 4 MB. The third case is one run of 4 MB of
    // dashes, each of which could be the start of an arrow.
    const QByteArray dots(800 * 1024, '.');
    const struct {
        const char* name;
        QByteArray bytes;
        // The output has to begin with this: the start of the first cue in milliseconds and a tab.
        // It shows that the file was parsed and not just given up quickly.
        const char* firstCue;
    } cases[] = {
        {"dots-after-arrow.srt", ("1\n00:00:01,000 -->" + dots + "\nhi\n\n").repeated(5), "1000\t"},
        {"dotted-lines.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n\n" + (dots + "\n").repeated(5), "1000\t"},
        {"dashes.srt", "1\n00:00:03,000 --> 00:00:04,000\n" + QByteArray(4 << 20, '-') + "\n", "3000\t"},
    };
    for (const auto& c : cases) {
        const QString path = write(QString::fromLatin1(c.name), c.bytes);
        std::string out;
        // A separate process can be stopped from outside, which a stuck call in this one could
        // not. The tool gets the path and the encoding value as a plain number.
        const int rc = testsupport::runCommand("timeout 120 " + testsupport::toolPath("sub-dump") + " '" +
                                                   path.toStdString() + "' " + std::to_string(utf8Value()),
                                               &out);
        EXPECT_EQ(rc, 0) << c.name << " (124: the watchdog ended it)";
        // rfind with position 0 can match only at the very start, so this is a starts-with test.
        EXPECT_EQ(out.rfind(c.firstCue, 0), 0u) << c.name << ": " << out.substr(0, 80);
    }
}

TEST_F(SubtitleParserTest, OversizedFilesAreNotReadAndALoadCanBeCancelled) {
    const QByteArray cue = "1\n00:00:01,000 --> 00:00:02,000\nhi\n\n";
    // A good cue comes first, so a refusal can only be due to the size, which is over the limit by
    // the length of that cue.
    const QByteArray big = cue + QByteArray(SubtitleParser::kMaxFileSize, 'x');
    SubtitleParser p;
    EXPECT_EQ(load(p, "big.srt", big), 0);
    // A refused load leaves no languages behind, and the same parser can load the next file.
    EXPECT_EQ(p.getLanguageCount(), 0);
    EXPECT_EQ(p.parsingFromMem(QStringLiteral("big.srt"), big, static_cast<int>(big.size())), 0);
    EXPECT_EQ(load(p, "small.srt", cue), 1);

    // A player closing during the open sets the flag: the load gives up and fails.
    std::atomic<bool> closing{true};
    SubtitleParser q;
    // The parser keeps the address and not the value, so clearing the flag below is enough for the
    // next load to work. The flag is declared before q and so outlives it.
    q.setCancelFlag(&closing);
    EXPECT_EQ(load(q, "small.srt", cue), 0);
    closing = false;
    EXPECT_EQ(load(q, "small.srt", cue), 1);
}

TEST_F(SubtitleParserTest, LongSamiClassNamesAreCut) {
    // A language name holds at most 15 bytes, so the 300 letters and the 302 of the next class
    // both shrink to the same 15 and share a language. The third class is nine two-byte letters,
    // 18 bytes.
    const QByteArray longName(300, 'x');
    const QByteArray sami = "<SAMI><BODY>\n<SYNC Start=1000><P Class=" + longName +
                            ">a\n<SYNC Start=2000><P Class=" + longName +
                            "yy>b\n<SYNC Start=3000><P Class=\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3"
                            "\xa9\xc3\xa9\xc3\xa9\xc3\xa9>c\n";
    SubtitleParser p;
    ASSERT_EQ(load(p, "a.smi", sami), 1);
    ASSERT_EQ(p.getLanguageCount(), 2); // both long names agree in their first 15 bytes
    EXPECT_STREQ(p.getLanguage(0)->name, "XXXXXXXXXXXXXXX");
    EXPECT_EQ(p.getLanguage(0)->count, 2);
    // Fifteen bytes would split the eighth letter, so the name stops at seven, 14 bytes.
    // Upper-casing leaves these non-ASCII letters as they are.
    EXPECT_EQ(QByteArray(p.getLanguage(1)->name),
              QByteArray("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));
}

} // namespace
