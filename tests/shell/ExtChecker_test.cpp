/*
 * Checks the helpers that classify, name, size, count, move and mark the library's files, along
 * with the XML escaping and charset conversion used on texts. Most tests walk a table of inputs
 * and name the failing row in the message. Tests that touch the disk first create a temporary
 * documents folder, which the helpers then take as their root, and work on real files, links and
 * extended attributes. The current folder, the device model and the cache variable are shared by
 * the whole process, so a test sets them before the call that reads them. Command-line tools serve
 * as an independent reference for the results.
 */
#include "platform/foundation/Device.h"
#include "shell/ExtChecker.h"
#include "shell/ExtUtil.h"
#include "shell/StringExtensions.h"
#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The parent folder must already exist, and an existing file is overwritten. The stream is closed
// on return, so a command started next sees all the bytes.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Inside single quotes the shell treats everything literally except the quote itself. Each one
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
// The Python script below needs this, as it contains single quotes.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

TEST(ExtChecker, TypeListsByExtension) {
    struct Case {
        const char* name;
        // These are numbers, not flags: 0 means no match, and the exact nonzero value is checked.
        // One name can match several lists, as song.mp3 gives 4 for video and 1 for music. avi and
        // mov both give 1 for video, so the number does not identify an extension.
        int video, music, subtitle, quickTime, unsupported;
        bool media;
    } cases[] = {
        {"Movie.MKV", 2, 0, 0, 0, 0, true},       {"a.avi", 1, 0, 0, 0, 0, true},
        {"a.mov", 1, 0, 0, 1, 0, true},           {"song.mp3", 4, 1, 0, 4, 0, true},
        {"/x/y/clip.M4v", 6, 0, 0, 6, 0, true},   {"track.flac", 0, 5, 0, 0, 0, true},
        {"Film.eng.SRT", 0, 0, 1, 0, 0, false},   {"subs.smil", 0, 0, 5, 0, 0, false},
        {"list.m3u8", 0, 0, 0, 0, 9, false},      {"README", 0, 0, 0, 0, 0, false},
        {"dir.mkv/README", 0, 0, 0, 0, 0, false}, // the extension is taken from the last component only
        {"trailing.", 0, 0, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString n = QString::fromUtf8(c.name);
        EXPECT_EQ(ExtChecker::isVideo(n), c.video);
        EXPECT_EQ(ExtChecker::isMusic(n), c.music);
        EXPECT_EQ(ExtChecker::isSubtitle(n), c.subtitle);
        EXPECT_EQ(ExtChecker::isQuickTimeVideo(n), c.quickTime);
        EXPECT_EQ(ExtChecker::isUnsupported(n), c.unsupported);
        EXPECT_EQ(ExtChecker::isMedia(n), c.media);
    }
    // Upper-case extensions must match here too. The mov row shows the lists are separate: it is a
    // video above but gives 0 as MPEG video.
    EXPECT_EQ(ExtChecker::isHybrid("x.MP4"), 4);
    EXPECT_EQ(ExtChecker::isWebView("x.ass"), 12);
    EXPECT_EQ(ExtChecker::isContainerConvert("x.m2ts"), 3);
    EXPECT_EQ(ExtChecker::isMpegVideo("x.mov"), 0);
    EXPECT_EQ(ExtChecker::isQuickTimeAudio("x.M4A"), 2);
}

TEST(ExtChecker, SizeTexts) {
    struct Case {
        // A unit changes only above its limit: 1024 is still Bytes and 1025 is 1.00KB. Two
        // decimals are shown up to and including 10 units, so 10240 gives 10.00KB and 10241 gives
        // 10KB. The same steps repeat for MB and GB.
        uint64_t size;
        const char* text;
    } cases[] = {
        {0, "0Bytes"},          {1024, "1024Bytes"},       {1025, "1.00KB"},         {10240, "10.00KB"},
        {10241, "10KB"},        {1048576, "1024KB"},       {1048577, "1.00MB"},      {1073741824, "1024MB"},
        {1073741825, "1.00GB"}, {5368709120ULL, "5.00GB"}, {21474836480ULL, "20GB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtChecker::getFileSizeToString(c.size).toStdString(), c.text) << c.size;
}

TEST(ExtChecker, DurationTexts) {
    struct Case {
        // Negative seconds count as zero. The flag alone puts the sign in front, even for zero.
        // Hours appear from 3600 on and without padding: 3725 is 1 hour, 2 minutes and 5 seconds,
        // so 1:02:05.
        int seconds;
        bool minus;
        const char* text;
    } cases[] = {
        {-5, false, "00:00"},     {0, true, "-00:00"},        {59, true, "-00:59"},     {3599, false, "59:59"},
        {3600, false, "1:00:00"}, {36000, false, "10:00:00"}, {3725, true, "-1:02:05"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtChecker::secToNString(c.seconds, c.minus).toStdString(), c.text) << c.seconds;

    // Exactly three fields are needed, so two or four give 0. A fraction of a second is dropped,
    // and a field that is no number counts as zero: x:1:1 is 0 + 60 + 1 = 61.
    struct Hms {
        const char* text;
        int seconds;
    } hms[] = {{"1:02:03", 3723}, {"02:03", 0}, {"00:00:03.500", 3}, {"1:2:3:4", 0}, {"", 0}, {"x:1:1", 61}};
    for (const Hms& h : hms)
        EXPECT_EQ(HMS2Seconds(QString::fromUtf8(h.text)), h.seconds) << h.text;
    // Unlike secToNString, this direction pads the hours to two digits. They grow when needed:
    // 360000 / 3600 = 100.
    EXPECT_EQ(Seconds2HMS(0).toStdString(), "00:00:00");
    EXPECT_EQ(Seconds2HMS(-3).toStdString(), "00:00:00");
    EXPECT_EQ(Seconds2HMS(3723).toStdString(), "01:02:03");
    EXPECT_EQ(Seconds2HMS(360000).toStdString(), "100:00:00");
}

TEST(ExtChecker, FolderSummaryTexts) {
    EXPECT_EQ(ExtChecker::getFileAndFolderCountToString(0, 0).toStdString(), "Empty");
    // The two spaces after the folder part stay even when no file part follows.
    EXPECT_EQ(ExtChecker::getFileAndFolderCountToString(1, 0).toStdString(), "1 Folder  ");
    EXPECT_EQ(ExtChecker::getFileAndFolderCountToString(2, 1).toStdString(), "2 Folders  1 File");
    // A folder count of -1 leaves the folder part out altogether, which differs from a count of 0
    // only when there are no files either.
    EXPECT_EQ(ExtChecker::getFileAndFolderCountToString(-1, 3).toStdString(), "3 Files");
    EXPECT_EQ(ExtChecker::getFileAndFolderCountToString(-1, 0).toStdString(), ""); // only two zeros read "Empty"
}

TEST(ExtChecker, DocumentsPaths) {
    // This has to exist before any path helper is called: while it lives, both getters below must
    // answer with its folder.
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    EXPECT_EQ(ExtChecker::getDocumentPath(), root);
    EXPECT_EQ(ExtChecker::getSystemDocument(), root);

    struct Case {
        // Cutting removes the root only when it ends at a path separator, and leaves other paths
        // unchanged. Pasting cuts first, then resolves the rest below the root and drops a closing
        // slash. For root/a/../../b the cut gives /a/../../b, which resolves to /b and so to
        // root/b.
        QString in, cut, pasted;
    } cases[] = {
        {root + "/Movies/a.mkv", "/Movies/a.mkv", root + "/Movies/a.mkv"},
        {root, "", root},
        {root + "/", "/", root},
        {"/Movies/a.mkv", "/Movies/a.mkv", root + "/Movies/a.mkv"},
        // A sibling folder whose name starts with the root's is outside the root.
        {root + "2/x", root + "2/x", root + root + "2/x"},
        {"/tmp" + root + "/x", "/tmp" + root + "/x", root + "/tmp" + root + "/x"},
        // ".." never climbs above the root.
        {"/../../etc/passwd", "/../../etc/passwd", root + "/etc/passwd"},
        {root + "/a/../../b", "/a/../../b", root + "/b"},
        {"", "", root},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.toStdString());
        EXPECT_EQ(ExtChecker::cutDocumentPath(c.in), c.cut);
        EXPECT_EQ(ExtChecker::pastePathFromDocument(c.in), c.pasted);
        // ExtUtil has its own entry points for the same work, so one table holds both classes to
        // the same answers.
        EXPECT_EQ(ExtUtil::cutDocumentPath(c.in), c.cut);
        EXPECT_EQ(ExtUtil::pastePathFromDocument(c.in), c.pasted);
    }
}

TEST(ExtChecker, DirectoryAndSizeOfTheItemItself) {
    testsupport::TempDocuments docs;
    const std::string root = docs.path();
    QDir().mkpath(QString::fromStdString(root + "/folder"));
    writeBytes(root + "/file.bin", std::string(1234, 'x'));
    // The target is relative and resolves from the link's own folder. Its text, "folder", is 6
    // bytes long, which is the size expected for the link below.
    ASSERT_EQ(::symlink("folder", (root + "/link").c_str()), 0);
    const QString r = QString::fromStdString(root);
    EXPECT_EQ(ExtChecker::isDirectory(r + "/folder"), 1);
    EXPECT_EQ(ExtChecker::isDirectory(r + "/file.bin"), 0);
    // The link is not followed, so it is no directory even though its target is one.
    EXPECT_EQ(ExtChecker::isDirectory(r + "/link"), 0);
    EXPECT_EQ(ExtChecker::isDirectory(r + "/missing"), 0);
    EXPECT_EQ(ExtUtil::isDirectory(r + "/folder"), 1);
    EXPECT_EQ(ExtChecker::getFileSize(r + "/file.bin"), 1234u);
    EXPECT_EQ(ExtChecker::getFileSize(r + "/link"), 6u); // the link's own size: "folder"
    // A missing path gives 0 and not an error value.
    EXPECT_EQ(ExtChecker::getFileSize(r + "/missing"), 0u);
}

TEST(ExtChecker, KindIconsAndExtensionNames) {
    // The case of the extension does not matter. The two classes agree in these rows except for
    // ogm, where ExtUtil shows the general video icon. An extension may be known as music and
    // still have no icon of its own: flac gets the ETC one.
    struct Case {
        const char* ext;
        const char* checker; // ExtChecker's image
        const char* util;    // ExtUtil's image
    } cases[] = {
        {"avi", "icon_video_AVI.png", "icon_video_AVI.png"}, {"MKV", "icon_video_MKV.png", "icon_video_MKV.png"},
        {"rm", "icon_video.png", "icon_video.png"},          {"rmvb", "icon_video_RM.png", "icon_video_RM.png"},
        {"ogm", "icon_video_OGM.png", "icon_video.png"},     {"m4a", "icon_audio.png", "icon_audio.png"},
        {"smil", "icon_Sub_SMI.png", "icon_Sub_SMI.png"},    {"k3g", "icon_video_K3G.png", "icon_video_K3G.png"},
        {"flac", "icon_ETC.png", "icon_ETC.png"},            {"", "icon_ETC.png", "icon_ETC.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(ExtChecker::imageNameFromExt(c.ext), c.checker);
        EXPECT_EQ(ExtUtil::imageNameFromExt(c.ext), c.util);
        EXPECT_FALSE(ExtChecker::getImageFromExt(c.ext).isNull());
    }
    // A folder shows the folder picture of each class.
    EXPECT_EQ(ExtChecker::getImageFromExt("__DIRECTORY__"), ExtChecker::getFolderImage());
    EXPECT_EQ(ExtUtil::getImageFromExt("__DIRECTORY__"), ExtUtil::getFolderImage());
    EXPECT_FALSE(ExtChecker::getFolderImage().isNull());

    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    // A folder named like a video shows that the disk is asked before the name is.
    QDir().mkpath(root + "/Movies.avi");
    writeBytes(docs.path() + "/a.srt", "x");
    writeBytes(docs.path() + "/README", "x");
    // For a folder getExt gives this marker in place of an extension, and getImageFromExt turns
    // the same marker into the folder picture. Both ends must keep the same text.
    EXPECT_EQ(ExtChecker::getExt(root + "/Movies.avi"), "__DIRECTORY__");
    EXPECT_EQ(ExtChecker::getExt(root + "/a.srt"), "srt");
    // The file exists but its name has no dot, so the answer is a fixed word and not an empty
    // string.
    EXPECT_EQ(ExtChecker::getExt(root + "/README"), "Unknown");
    EXPECT_EQ(ExtChecker::getImageFromFile(root + "/Movies.avi"), ExtChecker::getFolderImage());
    EXPECT_EQ(ExtChecker::getImageFromFile(root + "/a.srt"), ExtChecker::getImageFromExt("srt"));
}

TEST(ExtChecker, FolderCountsOfOneLevel) {
    testsupport::TempDocuments docs;
    const std::string root = docs.path();
    QDir().mkpath(QString::fromStdString(root + "/f/sub/deeper"));
    QDir().mkpath(QString::fromStdString(root + "/f/.locked"));
    writeBytes(root + "/f/a.mkv", "x");
    writeBytes(root + "/f/sub/b.mkv", "x");
    ASSERT_EQ(::symlink("sub", (root + "/f/link").c_str()), 0);
    // Starting from -1 proves that the call itself stored the folder count.
    int folders = -1;
    // Hidden folders count; a link is not a folder; what lies deeper is not counted.
    EXPECT_EQ(ExtChecker::getFileCountInFolder(QString::fromStdString(root + "/f"), &folders), 2);
    EXPECT_EQ(folders, 2);
    EXPECT_EQ(ExtChecker::getSubFolderToString(QString::fromStdString(root + "/f")).toStdString(),
              "2 Folders  2 Files");
    EXPECT_EQ(ExtChecker::getSubFolderToString(QString::fromStdString(root + "/f/sub/deeper")).toStdString(),
              "Empty");
}

TEST(ExtUtil, NumbersAndFolderNames) {
    // 12.05 and 12.95 lie 0.05 from a whole number and are shown as that number without a decimal.
    // 12.5 is far enough away to keep its digit.
    EXPECT_EQ(ExtUtil::stringForNumber(12.05, "KB").toStdString(), "12 KB");
    EXPECT_EQ(ExtUtil::stringForNumber(12.95, "KB").toStdString(), "13 KB");
    EXPECT_EQ(ExtUtil::stringForNumber(12.5, "MB").toStdString(), "12.5 MB");
    EXPECT_EQ(ExtUtil::stringForNumber(0.0, "B").toStdString(), "0 B");

    struct Case {
        const char* in;
        const char* name;
        const char* path;
    } cases[] = {
        {"ftp://host/Movies/2020/", "2020", "ftp://host/Movies/"},
        {"  smb://host/share/  ", "share", "smb://host/"},
        {"ftp://host/", "Root", "ftp://host/"},
        {"http://user@host:8080/a%20b/", "a%20b", "http://user@host:8080/"},
        {"/Movies/", "Movies", "/"},
        {"/", "Root", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ExtUtil::getLastFolderName(c.in).toStdString(), c.name);
        EXPECT_EQ(ExtUtil::getLastFolderPath(c.in).toStdString(), c.path);
    }
}

// The caches folder's "Documents" moves into Documents: same names are replaced, the data folder's entries move
// one by one and the data folder itself stays.
TEST(ExtChecker, MoveCacheToDoc) {
    testsupport::TempDocuments docs;
    QTemporaryDir cacheHome;
    // The old value is kept for the end of the test. A null array means the variable was not set,
    // which is different from set but empty.
    const QByteArray oldCache = qgetenv("XDG_CACHE_HOME");
    // This must come before moveCacheToDoc, so that the move reads the temporary cache and not the
    // user's own.
    qputenv("XDG_CACHE_HOME", cacheHome.path().toUtf8());
    const std::string root = docs.path();
    const std::string cache = cacheHome.path().toStdString() + "/kestrel/Documents";
    QDir().mkpath(QString::fromStdString(cache + "/Movies/Old"));
    QDir().mkpath(QString::fromStdString(cache + "/.__InternalData__"));
    writeBytes(cache + "/Movies/new.mkv", "cached");
    writeBytes(cache + "/a.mkv", "cached a");
    writeBytes(cache + "/.__InternalData__/password.plist", "cached list");
    QDir().mkpath(QString::fromStdString(root + "/Movies"));
    QDir().mkpath(QString::fromStdString(root + "/.__InternalData__"));
    // Movies exists on both sides, and this file only here. It shows whether folders are merged or
    // replaced.
    writeBytes(root + "/Movies/kept-only-in-docs.mkv", "x");
    writeBytes(root + "/a.mkv", "old a");
    // The cached data folder has no settings.dat, so this one would be lost if the data folder
    // were replaced as a whole like Movies.
    writeBytes(root + "/.__InternalData__/settings.dat", "settings");
    writeBytes(root + "/.__InternalData__/password.plist", "old list");

    ExtChecker::moveCacheToDoc();

    auto read = [](const std::string& path) {
        QFile f(QString::fromStdString(path));
        // The marker keeps a file that cannot be opened apart from one that is empty.
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(missing)");
    };
    EXPECT_EQ(read(root + "/a.mkv"), "cached a");
    EXPECT_EQ(read(root + "/Movies/new.mkv"), "cached");
    EXPECT_TRUE(QFileInfo(QString::fromStdString(root + "/Movies/Old")).isDir());
    EXPECT_EQ(read(root + "/Movies/kept-only-in-docs.mkv"), "(missing)"); // the cached folder replaced it
    EXPECT_EQ(read(root + "/.__InternalData__/settings.dat"), "settings");
    EXPECT_EQ(read(root + "/.__InternalData__/password.plist"), "cached list");
    // The entries must be gone from the cache, which shows they were moved and not copied.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(cache + "/a.mkv")));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(cache + "/Movies")));
    if (oldCache.isNull())
        qunsetenv("XDG_CACHE_HOME");
    else
        qputenv("XDG_CACHE_HOME", oldCache);
}

TEST(ExtChecker, CurrentPathIsTheListedFolderResolved) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    QDir().mkpath(root + "/real");
    ASSERT_EQ(::symlink("real", (docs.path() + "/alias").c_str()), 0);
    // The process's working directory is noted here and compared at the end: the library's current
    // folder is a value of its own, and setting it must not change the directory of the process.
    char before[4096];
    ASSERT_NE(::getcwd(before, sizeof before), nullptr);
    ExtChecker::setCurrentPath(root + "/alias");
    // The expected path is made canonical as well, because the temporary root may itself lie
    // behind a link.
    EXPECT_EQ(ExtChecker::currentPath(), QFileInfo(root + "/real").canonicalFilePath());
    // Both classes must report the same folder although it was set through ExtChecker alone.
    EXPECT_EQ(ExtUtil::currentPath(), ExtChecker::currentPath());
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

// The lock test walks from the current folder up to the library's first level, and stops at the first marked folder.
TEST(ExtChecker, CurrentPathLockedByAMarkOnItOrAFolderAbove) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    QDir().mkpath(root + "/A/B/C");
    // Sets the mark on a folder, or removes it when value is null. A failed ASSERT_EQ leaves only
    // this lambda, not the test. The value is stored without its closing zero byte.
    auto mark = [&](const QString& rel, const char* value) {
        const QByteArray path = QFile::encodeName(root + rel);
        if (value)
            ASSERT_EQ(::lsetxattr(path.constData(), kExtensionHiddenAttribute, value, std::strlen(value), 0), 0);
        else
            ::lremovexattr(path.constData(), kExtensionHiddenAttribute);
    };
    struct Case {
        // Both "1" and "true" lock, while "0" is a mark that does not. A mark counts for the
        // marked folder and for those below it: on /A it locks /A/B/C, but on /A/B/C it leaves
        // /A/B open.
        const char* marked; // the folder carrying the mark, or none
        const char* value;
        const char* current;
        int locked;
    } cases[] = {
        {nullptr, nullptr, "/A/B/C", 0},
        {"/A/B/C", "1", "/A/B/C", 1},
        {"/A", "1", "/A/B/C", 1},
        {"/A/B", "true", "/A/B", 1},
        {"/A/B", "0", "/A/B/C", 0},
        {"/A/B/C", "1", "/A/B", 0},
        {"", "1", "/A/B/C", 0}, // the root is not one of the steps
        {"", "1", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.marked ? c.marked : "none") + " -> " + c.current);
        if (c.marked) mark(c.marked, c.value);
        ExtChecker::setCurrentPath(root + c.current);
        EXPECT_EQ(ExtChecker::isCurrentPathLocked(), c.locked);
        // The mark is taken off again so that the next row starts with a clean tree.
        if (c.marked) mark(c.marked, nullptr);
    }
    // A current folder that is gone cannot be read: not locked.
    mark("/A", "1");
    ExtChecker::setCurrentPath(root + "/A/B/C");
    // The mark on /A stays in place, so with the folders still there the answer would be 1, as in
    // the third row of the table.
    QDir(root + "/A/B").removeRecursively();
    EXPECT_EQ(ExtChecker::isCurrentPathLocked(), 0);
}

// Escaped texts must survive a real XML parser and come back unchanged through XMLUnEscape.
TEST(StringExtensions, XmlEscapeRoundTripsThroughPython) {
    // Texts that already look escaped are included on purpose: their ampersand must be escaped
    // again, or unescaping would return something else than was put in.
    const QStringList texts = {
        "<",
        "&",
        "'",
        "a\"b",
        "x&amp;y",
        "a<b",
        "line\r\nnext",
        "&#x39;9",
        "Tom & Jerry's <Best> \"Hits\"",
        QString::fromUtf8("한국어 & 日本語 — “quotes”"),
        "&lt;&gt;",
        "plain",
        "",
    };
    QTemporaryDir dir;
    QString xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>";
    for (const QString& t : texts) {
        const QString escaped = XMLEscape(t);
        EXPECT_EQ(XMLUnEscape(escaped), t) << t.toStdString();
        // Each text is used both as attribute and as element content, since a parser treats line
        // breaks and quotes differently in the two places.
        xml += "<t a=\"" + escaped + "\">" + escaped + "</t>";
    }
    xml += "</root>";
    const std::string file = dir.path().toStdString() + "/escaped.xml";
    writeBytes(file, xml.toUtf8().toStdString());

    std::string out;
    // The well-formedness check comes first, so a broken document fails with the parser's own
    // message, which 2>&1 brings into the output.
    ASSERT_EQ(testsupport::runCommand("xmllint --noout " + shellQuote(file) + " 2>&1", &out), 0) << out;
    // ElementTree gives None for an element without text, so "or ''" turns the empty entry back
    // into an empty string. json.dumps writes plain ASCII, which keeps the output independent of
    // the locale.
    const std::string script = "import sys, json, xml.etree.ElementTree as E\n"
                               "r = E.parse(sys.argv[1]).getroot()\n"
                               "print(json.dumps([[t.text or '', t.get('a')] for t in r]))\n";
    // Emptied so that only the script's JSON is parsed below.
    out.clear();
    ASSERT_EQ(testsupport::runCommand("python3 -c " + shellQuote(script) + " " + shellQuote(file), &out), 0);
    const QJsonArray parsed = QJsonDocument::fromJson(QByteArray::fromStdString(out)).array();
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(parsed.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        // CR and LF travel as character references, so the parser keeps them in elements and attributes alike.
        EXPECT_EQ(parsed[i].toArray()[0].toString(), texts[i]);
        EXPECT_EQ(parsed[i].toArray()[1].toString(), texts[i]);
    }
}

TEST(StringExtensions, XmlUnEscapeDecodesOncePerReference) {
    struct Case {
        // The result of a replacement is not read again: &amp;lt; becomes &lt; and stops there.
        // &#x92; and &#x96; both come back as a plain apostrophe. Unknown names, bad digits, zero
        // and values above 0x10FFFF, the end of Unicode, stay as they were written.
        const char* in;
        const char* out;
    } cases[] = {
        {"&amp;lt;", "&lt;"},
        {"a&lt;b&gt;c", "a<b>c"},
        {"&quot;x&quot;", "\"x\""},
        {"it&#x27;s &apos;", "it's '"},
        {"&#x39;", "9"},
        {"&#57;&#x4E2D;", "9\xE4\xB8\xAD"},
        {"curly&#x92;s en&#x96;dash", "curly's en'dash"},
        {"&#10;&#13;", "\n\r"},
        {"AT&T & co", "AT&T & co"},
        {"&unknown; &#xZZ; &#0; &#x110000; &", "&unknown; &#xZZ; &#0; &#x110000; &"},
        {"<", "<"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(XMLUnEscape(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
    EXPECT_EQ(XMLEscape("<").toStdString(), "&lt;");
    EXPECT_EQ(XMLEscape("x&amp;y").toStdString(), "x&amp;amp;y");
}

// ftpToUTF8 gives what the iconv command gives, including single-byte charsets that need three UTF-8 bytes a
// character (Thai, "€", typographic quotes).
TEST(FtpToUtf8, MatchesTheIconvCommand) {
    // 58 Thai characters, 20 times over, make 1160 bytes, and the ending adds 9. Each Thai byte
    // becomes three in UTF-8, so 1169 bytes grow to 3489. An output buffer of twice the input
    // would be too small.
    std::string thai;
    for (int round = 0; round < 20; ++round)
        for (int c = 0xA1; c <= 0xDA; ++c)
            thai += static_cast<char>(c);
    thai += " 2024.mkv";
    struct Case {
        const char* charset;
        std::string bytes;
    } cases[] = {
        {"ISO-8859-11", thai},
        {"WINDOWS-1252", "\x80 \x93quoted\x94 \x85 caf\xE9 \x80\x80\x80\x80.avi"},
        {"WINDOWS-1251", "\xCF\xF0\xE8\xE2\xE5\xF2 \x88 \x85 \xAB\xF4\xE8\xEB\xFC\xEC\xBB.mkv"},
        {"CP949", "\xC7\xD1\xB1\xB9\xBE\xEE.srt"},
        {"UTF-8", "plain ascii"},
    };
    QTemporaryDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        const std::string file = dir.path().toStdString() + "/in.txt";
        writeBytes(file, c.bytes);
        std::string expected;
        // The command's own output is the expected value, so the test stops here if iconv does not
        // know the charset.
        ASSERT_EQ(testsupport::runCommand(std::string("iconv -f ") + c.charset + " -t UTF-8 " + file, &expected), 0);
        // The result is a zero-terminated buffer that the caller must release with free. The last
        // argument chooses whether invalid bytes are discarded; for valid input both settings must
        // give the same text.
        char* got = ftpToUTF8(c.charset, "UTF-8", c.bytes.data(), static_cast<int32_t>(c.bytes.size()), 1);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), expected);
        std::free(got);
        got = ftpToUTF8(c.charset, "UTF-8", c.bytes.data(), static_cast<int32_t>(c.bytes.size()), 0);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), expected);
        std::free(got);
    }
}

TEST(FtpToUtf8, InvalidInputFailsUnlessDiscarding) {
    // 0x81 has no character in windows-1252.
    const std::string bytes = "bad\x81name\x80.avi";
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/in.txt";
    writeBytes(file, bytes);
    std::string expected;
    // The exit status is left unchecked because iconv may report a failure even when -c told it to
    // skip the bad byte.
    testsupport::runCommand("iconv -c -f WINDOWS-1252 -t UTF-8 " + file + " 2>/dev/null", &expected);
    EXPECT_EQ(ftpToUTF8("WINDOWS-1252", "UTF-8", bytes.data(), static_cast<int32_t>(bytes.size()), 0), nullptr);
    char* got = ftpToUTF8("WINDOWS-1252", "UTF-8", bytes.data(), static_cast<int32_t>(bytes.size()), 1);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), expected);
    // The fixed text backs up the command's answer: 0x81 is dropped and 0x80, the euro sign,
    // becomes the three bytes E2 82 AC.
    EXPECT_EQ(std::string(got), "badname\xE2\x82\xAC.avi");
    std::free(got);

    EXPECT_EQ(ftpToUTF8("NO-SUCH-CHARSET", "UTF-8", "x", 1, 1), nullptr);
    // A truncated multibyte character at the end fails, discarding or not.
    EXPECT_EQ(ftpToUTF8("UTF-8", "UTF-16LE", "ab\xE2\x82", 4, 0), nullptr);
    // E2 opens a three-byte character and only one more byte follows. Discarding covers invalid
    // bytes, not a character that is cut off, so the whole call returns null.
    EXPECT_EQ(ftpToUTF8("UTF-8", "UTF-16LE", "ab\xE2\x82", 4, 1), nullptr);
    // C7 D1 is one complete character; the last C7 is a first byte without its second.
    EXPECT_EQ(ftpToUTF8("CP949", "UTF-8", "\xC7\xD1\xC7", 3, 1), nullptr);
    // Null is kept for failure: empty input gives an allocated empty string, which has to be freed
    // like any other.
    char* empty = ftpToUTF8("WINDOWS-1252", "UTF-8", "", 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
}

TEST(ExtChecker, BackupAttributeMarksEverythingButTheDataFolderItself) {
    testsupport::TempDocuments docs;
    const std::string root = docs.path();
    // A trial attribute shows whether the file system can hold user attributes at all. Without
    // them the test is skipped, since each later check would fail for a reason outside the code.
    if (::setxattr(root.c_str(), "user.kestrel-probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary file system keeps no user attributes";
    QDir().mkpath(QString::fromStdString(root + "/.__InternalData__/cache"));
    QDir().mkpath(QString::fromStdString(root + "/Movies"));
    writeBytes(root + "/Movies/a.mkv", "x");
    writeBytes(root + "/.__InternalData__/settings.dat", "x");
    auto attribute = [](const std::string& path) {
        char value[16] = {};
        // The call does not add a closing zero, so the length it returns sets the end of the text.
        // A negative result, as for a missing attribute, is shown as (none).
        ssize_t n = ::lgetxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value - 1);
        return n < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(n));
    };

    // A desktop's own model is no simulator: the switch re-marks the files that are there.
    platform::Device::current().setModel("x86_64");
    EXPECT_FALSE(isSimulator());
    // The switch walks the files that already exist. Here false is written as the text "false" and
    // not by removing the attribute.
    ExtChecker::enableBackup(false);
    EXPECT_EQ(attribute(root + "/Movies"), "false");
    EXPECT_EQ(attribute(root + "/Movies/a.mkv"), "false");
    // The data folder itself stays unmarked, while the file inside it gets the mark.
    EXPECT_EQ(attribute(root + "/.__InternalData__"), "(none)");
    EXPECT_EQ(attribute(root + "/.__InternalData__/settings.dat"), "false");
    ExtChecker::enableBackup(true);
    EXPECT_EQ(attribute(root + "/Movies/a.mkv"), "true");

    // A bare name is a file of the library's current folder.
    ExtChecker::setCurrentPath(QString::fromStdString(root + "/Movies"));
    // The URL holds just the name, so it has to be joined to the folder set above and not to the
    // working directory of the process.
    EXPECT_TRUE(ExtChecker::SetBackupAttributeToFile(QUrl::fromLocalFile("a.mkv"), false));
    EXPECT_EQ(attribute(root + "/Movies/a.mkv"), "false");
    // Set back to true so that the getfattr check below cannot pass on the value from the step
    // before.
    ExtChecker::SetBackupAttributeToFile(QUrl::fromLocalFile(QString::fromStdString(root + "/Movies/a.mkv")), true);

    std::string out;
    testsupport::runCommand("getfattr -R -n user.xdg.robots.backup --only-values " + root + "/Movies/a.mkv 2>/dev/null",
                            &out);
    EXPECT_EQ(out, "true");
    // The device object is shared, so the model is put back for later tests. The checks since
    // setModel use EXPECT and not ASSERT, so a failure among them still reaches this line.
    platform::Device::current().reset();
}
