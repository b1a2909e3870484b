/*
 * Checks how subtitle bytes in many character sets become text, both with a set named outright and
 * with a group's "Auto" entry. The round-trip tests encode known text with iconv, write it to a
 * temporary file, read it through SubtitleParser and compare the cues with the same text read as
 * UTF-8; others call the conversion functions directly. An encoding value is a group index in the
 * upper 16 bits and an entry index in the lower 16. The encoding store and the settings outlive a
 * single test, so whatever a test changes there has to be put back.
 */
#include "platform/foundation/Iconv.h"
#include "player/SubtitleEncoding.h"
#include "player/SubtitleParser.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Looks both names up by position, so the tests survive a reordering of the tables: group 2, entry
// 3 gives 0x20003. An unknown name has index -1; the EXPECTs report it but let the test go on with
// a value that names nothing.
SubtitleEncoding valueOf(const QString& group, const QString& entry) {
    const int g = subtitleEncodingGroups().indexOf(group);
    const int e = subtitleEncodingEntries(g).indexOf(entry);
    EXPECT_GE(g, 0) << group.toStdString();
    EXPECT_GE(e, 0) << entry.toStdString();
    return (g << 16) | e;
}

// The target set comes first and the source set second, as in iconv_open. A failed conversion
// marks the test as failed but still returns whatever is in out.
std::string iconvTo(const std::string& set, const QString& text) {
    std::string out;
    EXPECT_TRUE(platform::convertText(set, "UTF-8", text.toStdString(), out)) << set;
    return out;
}

// A small SubRip file whose cues carry the sample text.
QString subRipWith(const QString& sample) {
    // The first arg() fills every %1 and leaves %2 for the sample. Cue 2 runs from 00:00:02,000 to
    // 00:00:02,900; the hard-coded leading zero keeps this valid only up to cue 9.
    QString srt;
    for (int i = 1; i <= 4; ++i)
        srt += QStringLiteral("%1\n00:00:0%1,000 --> 00:00:0%1,900\n%2 %1\nline two\n\n").arg(i).arg(sample);
    return srt;
}

// Reads a file as the player would, with a store that answers the given value for every path. That
// store stays installed until the next call or TearDown. A file that does not parse gives an empty
// list.
QStringList cueTexts(const QString& path, SubtitleEncoding value) {
    setSubtitleEncodingStore({[value](const QString&) { return value; }, {}});
    SubtitleParser p;
    p.setFilename(path);
    QStringList out;
    if (!p.parsing()) return out;
    // The parser also keeps an entry with no text for the end of each cue. Skipping length 0
    // leaves four texts for the four cues.
    for (int i = 0; i < p.sentenceCount(); ++i)
        if (p.sentence()[static_cast<size_t>(i)].length > 0) out << p.preparedText(i);
    return out;
}

class SubtitleEncodingTest : public testing::Test {
protected:
    // An empty store brings back the built-in lookup, so no lambda from this test answers in the
    // next one.
    void TearDown() override { setSubtitleEncodingStore({}); }
    QString write(const QString& name, const std::string& bytes) {
        const QString path = dir.filePath(name);
        // The file is closed, and so flushed, when f goes out of scope; the parser can open the
        // path as soon as write returns.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes.data(), static_cast<qint64>(bytes.size()));
        return path;
    }
    QTemporaryDir dir;
};

TEST_F(SubtitleEncodingTest, FilesInEachSetReadWithTheSetChosenAndWithAuto) {
    struct Case {
        const char* label;
        const char* iconvSet; // how the test writes the file
        // Written raw before the converted text, because iconv adds no mark when the byte order is
        // part of the set's name.
        std::string bom;
        const char* group;
        const char* entry;
        QString sample;
        bool autoTells; // whether detection within the group can tell
    } cases[] = {
        {"utf-8", "UTF-8", "", "Unicode", "UTF-8", QStringLiteral("Grüße — 日本語 ✓"), true},
        {"utf-8 bom", "UTF-8", "\xEF\xBB\xBF", "Unicode", "UTF-8", QStringLiteral("Grüße — 日本語 ✓"), true},
        {"utf-16le bom", "UTF-16LE", "\xFF\xFE", "Unicode", "UTF-16", QStringLiteral("Grüße — 日本語"), true},
        {"utf-16be bom", "UTF-16BE", "\xFE\xFF", "Unicode", "UTF-16", QStringLiteral("Grüße — 日本語"), true},
        // Without a byte-order mark iconv reads UTF-16 as little-endian, so detection finds only that one.
        {"utf-16le", "UTF-16LE", "", "Unicode", "UTF-16LE", QStringLiteral("Grüße — 日本語"), true},
        {"utf-16be", "UTF-16BE", "", "Unicode", "UTF-16BE", QStringLiteral("Grüße — 日本語"), false},
        {"cp949", "CP949", "", "Korean", "CP949", QStringLiteral("똠방각하 안녕하세요"), true},
        {"euc-kr", "EUC-KR", "", "Korean", "EUC-KR", QStringLiteral("안녕하세요 자막입니다"), true},
        {"shift_jis", "SHIFT_JIS", "", "Japanese", "SHIFT_JIS", QStringLiteral("こんにちは、字幕です"), true},
        {"gb18030", "GB18030", "", "Chinese Simplified", "GB18030", QStringLiteral("你好，简体字幕€"), true},
        {"big5", "BIG5", "", "Chinese Traditional", "BIG5", QStringLiteral("繁體中文字幕"), true},
        {"cp1250", "CP1250", "", "Central European", "WINDOWS-1250", QStringLiteral("Příliš žluťoučký kůň"), true},
        {"cp1251", "CP1251", "", "Cyrillic", "WINDOWS-1251", QStringLiteral("Привет, мир…"), true},
        {"cp1252", "CP1252", "", "Western", "WINDOWS-1252", QStringLiteral("“quoted” €5 café…"), true},
        {"cp1254", "CP1254", "", "Turkish", "WINDOWS-1254", QStringLiteral("Türkçe ığüşöç"), true},
        {"cp1256", "CP1256", "", "Arabic", "WINDOWS-1256", QStringLiteral("مرحبا بالعالم"), true},
        {"iso-8859-11", "ISO-8859-11", "", "Thai", "ISO-8859-11", QStringLiteral("สวัสดีครับ ภาษาไทย"), true},
    };
    for (const auto& c : cases) {
        const QString srt = subRipWith(c.sample);
        const QString path = write(QStringLiteral("%1.srt").arg(c.label), c.bom + iconvTo(c.iconvSet, srt));
        const QString reference = write(QStringLiteral("%1-ref.srt").arg(c.label), srt.toStdString());
        const QStringList want = cueTexts(reference, valueOf("Unicode", "UTF-8"));
        // Two failed loads would both give empty lists and compare equal, so the reference must
        // first prove that it holds its cues.
        ASSERT_EQ(want.size(), 4);
        // Only the start is compared, since each cue goes on with its number and a second line.
        ASSERT_TRUE(want[0].startsWith(c.sample));
        EXPECT_EQ(cueTexts(path, valueOf(c.group, c.entry)), want) << c.label << " chosen";
        if (c.autoTells) {
            EXPECT_EQ(cueTexts(path, valueOf(c.group, "Auto")), want) << c.label << " auto";
        }
    }
}

TEST_F(SubtitleEncodingTest, FallbacksNeverFail) {
    // In UTF-8 ü is C3 BC and ß is C3 9F. Taken byte by byte as CP1252 they become Ã¼ and ÃŸ; with
    // the non-ASCII bytes dropped, Gre is left.
    const std::string utf8 = "Grüße";
    // A Latin set on UTF-8 bytes gives mojibake, not a failure.
    EXPECT_EQ(StringConvert(utf8.data(), utf8.size(), valueOf("Western", "WINDOWS-1252")), QStringLiteral("GrÃ¼ÃŸe"));
    // A value naming no group or entry: the ASCII reading, in which other bytes vanish.
    EXPECT_EQ(StringConvert(utf8.data(), utf8.size(), 99 << 16), QStringLiteral("Gre"));
    EXPECT_EQ(StringConvert(utf8.data(), utf8.size(), -1), QStringLiteral("Gre"));
    // Adding 50 changes only the entry half: the group exists, but the entry lies past the end of
    // its list.
    EXPECT_EQ(StringConvert(utf8.data(), utf8.size(), valueOf("Unicode", "UTF-8") + 50), QStringLiteral("Gre"));
    // Invalid UTF-8 chosen as UTF-8 also ends in the ASCII reading; empty input in a single space only when
    // nothing converts at all.
    const std::string bad = "ok\xff\xfe";
    EXPECT_EQ(StringConvert(bad.data(), bad.size(), valueOf("Unicode", "UTF-8")), QStringLiteral("ok"));
    EXPECT_EQ(StringConvert("", 0, valueOf("Unicode", "UTF-8")), QString());
    // A null pointer gives an empty string even when the length says there are 5 bytes.
    EXPECT_EQ(StringConvert(nullptr, 5, valueOf("Korean", "Auto")), QString());
    // With no set name or an unknown one the result holds no value at all, which callers can tell
    // from an empty string.
    EXPECT_FALSE(toUTF8(QString(), "abc", 3, true));
    EXPECT_FALSE(toUTF8(QStringLiteral("NO-SUCH-SET"), "abc", 3, true));
}

TEST_F(SubtitleEncodingTest, AutoWithinTheKoreanGroup) {
    const std::string euckr = iconvTo("EUC-KR", QStringLiteral("자막"));
    const SubtitleEncoding autoKorean = valueOf("Korean", "Auto");
    EXPECT_EQ(StringConvertAuto(euckr.data(), euckr.size(), autoKorean), QStringLiteral("자막"));
    const std::string utf8 = "자막";
    // UTF-8 bytes are recognised although the group asked for is Korean.
    EXPECT_EQ(StringConvertAuto(utf8.data(), utf8.size(), autoKorean), QStringLiteral("자막"));
    // UTF-16 is accepted only when the result looks like a subtitle file; plain text is not.
    const std::string utf16 = "\xFF\xFE" + iconvTo("UTF-16LE", QStringLiteral("just some words"));
    EXPECT_NE(StringConvertAuto(utf16.data(), utf16.size(), valueOf("Unicode", "Auto")),
              QStringLiteral("just some words"));
}

TEST_F(SubtitleEncodingTest, ConversionsThatMoreThanDoubleInSize) {
    // Thai letters and the CP1252 quotes and euro sign take three UTF-8 bytes for one byte.
    const QString thai = QStringLiteral("ภาษาไทย").repeated(300);
    const std::string tis = iconvTo("ISO-8859-11", thai);
    EXPECT_EQ(StringConvert(tis.data(), tis.size(), valueOf("Thai", "ISO-8859-11")), thai);
    // The same growth on a tiny input: 3 bytes become 9.
    const QString quotes = QStringLiteral("“€”");
    const std::string cp1252 = iconvTo("CP1252", quotes);
    EXPECT_EQ(StringConvert(cp1252.data(), cp1252.size(), valueOf("Western", "WINDOWS-1252")), quotes);
}

TEST_F(SubtitleEncodingTest, DiscardingMatchesIconvMinusC) {
    // The literal is split because a hex escape takes in every hex digit after it, here the c and
    // d. The bytes include a whole character, 82 A0, and end in a lead byte, 83, with nothing
    // after it.
    const std::string bytes = "ab\x81\xff\x82\xa0"
                              "cd\x83";
    const QString path = write("bad.txt", bytes);
    std::string want;
    ASSERT_EQ(testsupport::runCommand("iconv -c -f SHIFT_JIS -t UTF-8 '" + path.toStdString() + "' 2>/dev/null", &want),
              1); // iconv reports the skipped bytes
    const auto got = toUTF8(QStringLiteral("SHIFT_JIS"), bytes.data(), bytes.size(), true);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->toStdString(), want);
    // Without discarding, the same bytes are refused as a whole instead of losing only the bad
    // ones.
    EXPECT_FALSE(toUTF8(QStringLiteral("SHIFT_JIS"), bytes.data(), bytes.size(), false));
}

TEST_F(SubtitleEncodingTest, PreviewOfAnExplicitSetKeepsCharactersCutAtItsEnd) {
    const QString text = QStringLiteral("字幕のテスト。").repeated(300); // two bytes a character
    const std::string sjis = "x" + iconvTo("SHIFT_JIS", text);           // so that byte 2048 splits one
    const QByteArray content(sjis.data(), static_cast<qsizetype>(sjis.size()));
    const QString preview = subtitleEncodingPreview(content, valueOf("Japanese", "SHIFT_JIS"));
    // The first 2048 bytes are x, 1023 whole characters and half of another. The half is left out
    // and does not spoil the rest.
    EXPECT_EQ(preview, QStringLiteral("x") + text.left(1023));
    // With Auto the preview is not cut: all 2100 characters come back.
    EXPECT_EQ(subtitleEncodingPreview(content, valueOf("Japanese", "Auto")), QStringLiteral("x") + text);
    EXPECT_EQ(subtitleEncodingPreview(QByteArray(), valueOf("Japanese", "Auto")), QString());
}

TEST_F(SubtitleEncodingTest, PerFileChoiceAndDefault) {
    // The stores: the subtitle file's own record, else the default setting.
    setSubtitleEncodingStore({});
    // The settings object is shared by the process, so the old default is kept here and put back
    // further down.
    const int32_t savedDefault = GetSettingValue()->subtitleEncoding;
    GetSettingValue()->subtitleEncoding = 0x50000;
    EXPECT_EQ(subtitleEncodingForFile(QStringLiteral("/x/never-chosen.srt")), 0x50000);
    {
        // The record may be touched only between this call and the release, hence the block around
        // the pointer.
        FileInfo* info = CreateFileInfoWithLock("chosen.srt", 0);
        ASSERT_NE(info, nullptr);
        // -1 stands for no choice made, which sends the lookup on to the default.
        EXPECT_EQ(info->encoding, -1);
        info->encoding = 0x10003;
        ReleaseFileInfoWithUnlock();
    }
    // The directory differs from any used before: records are found by file name alone.
    EXPECT_EQ(subtitleEncodingForFile(QStringLiteral("/elsewhere/chosen.srt")), 0x10003);

    // The strings name the default group ("defaultEncoding"), entry 0.
    EXPECT_EQ(defaultSubtitleEncodingFromStrings() & 0xFFFF, 0);
    // The check above is not enough, as a negative value such as -65536 also has a zero lower
    // half.
    EXPECT_GE(defaultSubtitleEncodingFromStrings(), 0);

    // A choice made for one file: its record, saved, and the default for all others.
    {
        testsupport::TempDocuments docs;
        ASSERT_TRUE(storeSubtitleEncodingChoice(QStringLiteral("/some/where/picked.smi"), 0x40002));
        EXPECT_EQ(subtitleEncodingForFile(QStringLiteral("/other/picked.smi")), 0x40002);
        EXPECT_EQ(GetSettingValue()->subtitleEncoding, 0x40002);
        QFile saved(QString::fromStdString(shell::fileInfoFilePath()));
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_TRUE(saved.readAll().contains("picked.smi"));
        GetSettingValue()->subtitleEncoding = savedDefault;
    }

    // A custom store follows the same rule: -1 from the per-file function, as for b.srt, makes the
    // lookup ask the second one.
    setSubtitleEncodingStore({[](const QString& path) { return path.endsWith(QLatin1String("a.srt")) ? 0x10003 : -1; },
                              [] { return 0x20000; }});
    EXPECT_EQ(subtitleEncodingForFile(QStringLiteral("/x/a.srt")), 0x10003);
    EXPECT_EQ(subtitleEncodingForFile(QStringLiteral("/x/b.srt")), 0x20000);
}

TEST_F(SubtitleEncodingTest, EncodingTableShape) {
    const QStringList groups = subtitleEncodingGroups();
    ASSERT_FALSE(groups.isEmpty());
    EXPECT_TRUE(groups.contains(QStringLiteral("Korean")));
    for (int g = 0; g < groups.size(); ++g) {
        const QStringList entries = subtitleEncodingEntries(g);
        ASSERT_FALSE(entries.isEmpty()) << groups[g].toStdString();
        for (const QString& e : entries) {
            // Auto asks for detection and is no set that iconv could open. The other entries go to
            // iconv by name, so a misspelt one would fail only when a user picks it.
            if (e == QLatin1String("Auto")) continue;
            platform::Iconv cv("UTF-8", e.toStdString());
            EXPECT_TRUE(cv.isValid()) << e.toStdString() << " in " << groups[g].toStdString();
        }
    }
}

} // namespace
