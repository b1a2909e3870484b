#include "platform/foundation/AddressText.h"
#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileMove.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/Iconv.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace platform;

TEST(FileNames, BytesSurviveTheTripThroughTextAndShowReadably) {
    struct Case {
        QByteArray bytes;
        QString shown; // what a cell shows
        bool escaped;
    } cases[] = {
        {"plain.mkv", QStringLiteral("plain.mkv"), false},
        {"caf\xc3\xa9 \xf0\x9f\x8e\xac.mkv", QString::fromUtf8("caf\xc3\xa9 \xf0\x9f\x8e\xac.mkv"), false},
        {"caf\xe9.mkv", QString::fromUtf8("caf\xc3\xa9.mkv"), true},           // Latin-1
        {"x\x80\x9fy", QString::fromUtf8("x\xef\xbf\xbd\xef\xbf\xbdy"), true}, // C1 bytes have no letter
        {"cut\xe2\x82", QString::fromUtf8("cut\xc3\xa2\xef\xbf\xbd"), true},
        {"\xed\xb3\xa9", QString::fromUtf8("\xc3\xad\xc2\xb3\xc2\xa9"), true}, // an encoded surrogate
        {"\xc0\xaf", QString::fromUtf8("\xc3\x80\xc2\xaf"), true},             // an overlong "/"
        {"\xf4\x90\x80\x80", QString::fromUtf8("\xc3\xb4\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"), true}, // past U+10FFFF
    };
    for (const Case& c : cases) {
        const QString text = fileNameText(c.bytes);
        EXPECT_EQ(fileNameBytes(text), c.bytes) << c.bytes.toHex().constData();
        EXPECT_EQ(hasEscapedBytes(text), c.escaped) << c.bytes.toHex().constData();
        EXPECT_EQ(displayFileName(text), c.shown) << c.bytes.toHex().constData();
        if (!c.escaped) {
            EXPECT_EQ(text, QString::fromUtf8(c.bytes));
        }
        // Joined into a path the bytes stay as they were.
        EXPECT_EQ(fileNameBytes(QStringLiteral("/d/") + text + QStringLiteral("/e")), "/d/" + c.bytes + "/e");
    }
    // A letter outside the first plane whose second half lies in the escape range is a letter, not two escapes.
    const QString pair = QString::fromUcs4(U"\U00010080");
    EXPECT_FALSE(hasEscapedBytes(pair));
    EXPECT_EQ(fileNameBytes(pair), pair.toUtf8());
}

TEST(Iconv, SingleByteCharsetsThatNeedThreeUtf8BytesPerCharacter) {
    struct Case {
        const char* charset;
        std::string in;
        std::string utf8;
    } cases[] = {
        {"ISO-8859-11", std::string(200, '\xa1'),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\xe0\xb8\x81";
             return s;
         }()},
        {"CP1252", "\x93quoted\x94 \x80", "\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x82\xac"},
        {"CP1251", "\xcf\xf0\xe8\xe2\xe5\xf2 \x85", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x80\xa6"},
        {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(convertText("UTF-8", c.charset, c.in, out)) << c.charset;
        EXPECT_EQ(out, c.utf8) << c.charset;
    }
}

TEST(Iconv, InvalidInputFailsUnlessDiscarded) {
    std::string bad = "ab\xff\xfe"
                      "cd";
    std::string out;
    EXPECT_FALSE(convertText("UTF-16LE", "UTF-8", bad, out, false));
    EXPECT_TRUE(convertText("UTF-8", "UTF-8", bad, out, true));
    EXPECT_EQ(out, "abcd");
    EXPECT_FALSE(convertText("UTF-8", "NO-SUCH-CHARSET", "x", out));
}

TEST(AtomicFile, ReplacesWholeAndKeepsOldOnFailure) {
    QTemporaryDir dir;
    std::string path = dir.path().toStdString() + "/f.dat";
    ASSERT_TRUE(writeFileAtomically(path, std::string("first")));
    ASSERT_TRUE(writeFileAtomically(path, std::string("second, longer")));
    std::string got;
    ASSERT_TRUE(readWholeFile(path, got));
    EXPECT_EQ(got, "second, longer");
    EXPECT_FALSE(writeFileAtomically(dir.path().toStdString() + "/missing/f.dat", std::string("x")));
    QDir d(dir.path());
    EXPECT_EQ(d.entryList(QDir::Files).size(), 1) << "no temporary file left behind";
}

TEST(Bundle, StringsTables) {
    auto t = parseStringsTable("/* c */ \"a\" = \"A \\\"q\\\"\";\n// x\n\"empty\" = \"\";\n\"k0\"=\"zero\"; \"bad");
    EXPECT_EQ(t.value("a"), "A \"q\"");
    EXPECT_TRUE(t.contains("empty"));
    EXPECT_EQ(t.value("k0"), "zero");
    EXPECT_TRUE(hasLocalized("Folder")) << "the compiled-in table is found";
    EXPECT_EQ(localized("Folder"), "Folder");
    EXPECT_EQ(localized("no such key"), "no such key");
    EXPECT_FALSE(hasLocalized("no such key"));
}

TEST(Plist, RoundTripsEveryType) {
    QVariantMap m;
    m["s"] = QString::fromUtf8("caf\xc3\xa9 <&>");
    m["i"] = qlonglong(1234567890123);
    m["r"] = 2.5;
    m["b"] = true;
    m["d"] = QByteArray("\0\1\2", 3);
    m["t"] = QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc());
    m["a"] = QVariantList{QString("x"), qlonglong(1)};
    QVariant back = plistFromData(plistToXml(m));
    EXPECT_EQ(back.toMap(), m);
    EXPECT_FALSE(plistFromData("not a plist").isValid());
}

// Lists from outside that must read as "not a property list" without taking the program down: text holding U+0000
// (the library's own getters abort on it), references that loop or point outside the file, nesting without end and
// entity tricks.
TEST(Plist, HostileListsReadAsAbsent) {
    std::string nested;
    for (int i = 0; i < 2000; ++i)
        nested += "<array>";
    for (int i = 0; i < 2000; ++i)
        nested += "</array>";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"dict key holding U+0000",
         QByteArray::fromHex("62706c6973743030a101d1020354706174686300e900000078080a0d1200000000000001010000000000"
                             "00000400000000000000000000000000000019")
             .toStdString()},
        {"string value holding U+0000",
         QByteArray::fromHex("62706c6973743030d10102547061746853610062080b10000000000000010100000000000000030000000000"
                             "0000000000000000000014")
             .toStdString()},
        {"UTF-16 key holding U+0000",
         QByteArray::fromHex("62706c6973743030d1010262006100005178080b1000000000000001010000000000000003000000000000"
                             "00000000000000000012")
             .toStdString()},
        {"array holding itself", QByteArray::fromHex("62706c6973743030a10008000000000000010100000000000000010000000000"
                                                     "000000000000000000000a")
                                     .toStdString()},
        {"offset past the objects", QByteArray::fromHex("62706c6973743030a100ff00000000000001010000000000000001000000"
                                                        "0000000000000000000000000a")
                                        .toStdString()},
        {"length past the end", QByteArray::fromHex("62706c69737430305f1300000000ffffffff08000000000000010100000000000"
                                                    "0000100000000000000000000000000000012")
                                    .toStdString()},
        {"truncated", std::string("bplist00\xa1\x00", 10)},
        {"XML string holding U+0000", "<plist><array><string>a&#0;b</string></array></plist>"},
        {"XML entity declarations",
         "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><plist><string>&b;</string></plist>"},
        {"XML nested without end", nested},
        {"XML key without value", "<plist><dict><key>path</key></dict></plist>"},
        {"XML two values", "<plist><string>a</string><string>b</string></plist>"},
        {"zeros", std::string(5000, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(plistFromData(c.bytes).isValid());
    }
    // The same shapes, well formed, read as they should.
    const QVariant good = plistFromData(QByteArray::fromHex("62706c6973743030a101d20203040554706174685870617373776f7264"
                                                            "522f705431323334080a0f141d20000000000000010100000000000000"
                                                            "0600000000000000000000000000000025")
                                            .toStdString());
    EXPECT_EQ(good.toList(), (QVariantList{QVariantMap{{"path", "/p"}, {"password", "1234"}}}));
    // Text that XML 1.0 forbids but the format allows (a control character, U+FFFF), as our own writer leaves it, and
    // a byte-order mark in front: a list holding a folder of such a name must not be lost.
    const QString odd = QString::fromUtf8("a\x01\xEF\xBF\xBF&<");
    const std::string written = "\xEF\xBB\xBF" + plistToXml(QVariantList{odd});
    EXPECT_EQ(plistFromData(written).toList(), QVariantList{odd});
}

TEST(NotificationCenter, DeliversByNameAndStopsAfterRemoval) {
    auto& nc = NotificationCenter::defaultCenter();
    int a = 0, b = 0;
    int tokenA = 0, tokenB = 0;
    nc.addObserver(&tokenA, "N1", [&](const Notification& n) {
        ++a;
        EXPECT_EQ(n.userInfo.value("Menu").toString(), "Flip");
        nc.removeObserver(&tokenB); // removal from inside a handler
    });
    nc.addObserver(&tokenB, "N1", [&](const Notification&) { ++b; });
    nc.post("N1", QVariant(), {{"Menu", "Flip"}});
    nc.post("N2");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
    nc.removeObserver(&tokenA);
    EXPECT_EQ(nc.observerCount("N1"), 0u);
}

TEST(RunLoop, PerformAfterAndCancel) {
    int fired = 0, cancelled = 0, after = 0;
    int t1 = 0, t2 = 0, t3 = 0;
    performAfter(&t1, 0.02, [&] { ++fired; });
    performAfter(&t2, 0.02, [&] { ++cancelled; });
    EXPECT_EQ(pendingPerforms(&t2), 1);
    cancelPerforms(&t2);
    // Set after the cancelled one for the same delay: by the time it runs, the cancelled one's time has come too.
    performAfter(&t3, 0.02, [&] { ++after; });
    bool mainRan = false;
    dispatchMain([&] { mainRan = isMainThread(); });
    EXPECT_TRUE(testsupport::runUntil([&] { return fired == 1 && mainRan && after == 1; }));
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(pendingPerforms(&t1), 0);
}

TEST(UserDefaults, KeepsValuesAcrossInstances) {
    QTemporaryDir dir;
    QString path = dir.path() + "/defaults.ini";
    UserDefaults::resetForTesting(path);
    UserDefaults::standard().setInteger("GoodCount", 3);
    UserDefaults::standard().setString("defaultAddress", "ftp.example");
    UserDefaults::standard().synchronize();
    UserDefaults::resetForTesting(path);
    EXPECT_EQ(UserDefaults::standard().integerForKey("GoodCount"), 3);
    EXPECT_EQ(UserDefaults::standard().stringForKey("defaultAddress"), "ftp.example");
    EXPECT_FALSE(UserDefaults::standard().hasKey("missing"));
    UserDefaults::resetForTesting();
}

TEST(Paths, DocumentsAndInternalData) {
    testsupport::TempDocuments docs;
    EXPECT_EQ(documentsPath(), docs.path());
    EXPECT_EQ(internalDataPath(), docs.path() + "/.__InternalData__");
}

TEST(AddressText, ShownAddressesCarryNoLogin) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://alice:s3cret@host/a/b.mp4", "http://host/a/b.mp4"},
        {"https://u:p%40%3A%2F%25@dav.example:443/My%20Videos/", "https://dav.example:443/My%20Videos/"},
        {"ftp://anonymous@127.0.0.1:2121", "ftp://127.0.0.1:2121"},
        {"smb://DOM;u:p@10.0.0.2/share?encoding=5", "smb://10.0.0.2/share?encoding=5"},
        {"http://a@b:c@host/x", "http://host/x"}, // the last "@" of the authority ends the login
        {"http://host/path@x?q=a@b#f@g", "http://host/path@x?q=a@b#f@g"}, // an "@" after the authority stays
        {"http://host?u=a:b@c", "http://host?u=a:b@c"},
        {"/local/me@home/film.mkv", "/local/me@home/film.mkv"}, // no address
        {"film@2x.mkv", "film@2x.mkv"},
        {"not a scheme://u:p@h/", "not a scheme://u:p@h/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(withoutUserInfo(std::string(c.in)), c.out) << c.in;
        EXPECT_EQ(withoutUserInfo(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
    }
}

TEST(FileMove, LinkingAnOpenFileNamesThatFileBesideOthers) {
    QTemporaryDir dir;
    const std::string d = dir.path().toStdString();
    const auto write = [](const std::string& path, const char* text) {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    const auto read = [](const std::string& path) {
        QFile f(QString::fromStdString(path));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("(none)");
    };
    write(d + "/partial", "mine");
    const int fd = ::open((d + "/partial").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Whatever the path names by the end, the file linked is the one the descriptor holds.
    ::unlink((d + "/partial").c_str());
    write(d + "/partial", "swapped in");
    write(d + "/a.bin", "the user's");
    EXPECT_EQ(platform::linkToFreeName(fd, d + "/partial", d, "a.bin"), "a (1).bin");
    EXPECT_EQ(read(d + "/a (1).bin"), "mine");
    EXPECT_EQ(read(d + "/a.bin"), "the user's");
    EXPECT_EQ(platform::linkToFreeName(fd, d + "/partial", d, "a.bin"), "a (2).bin");
    ::close(fd);

    // A numbered name stays within a file name's 255 bytes, giving up whole characters of its stem.
    const std::string stem = std::string(246, 'x') + "\xC3\xA9" + "yyy"; // 251 bytes, a two-byte character at 246
    EXPECT_EQ(platform::freeNameCandidate(stem + ".bin", 0), stem + ".bin");
    EXPECT_EQ(platform::freeNameCandidate(stem + ".bin", 3), std::string(246, 'x') + " (3).bin");
    EXPECT_EQ(platform::freeNameCandidate("notes", 2), "notes (2)");
    EXPECT_EQ(platform::freeNameCandidate(".hidden", 1), ".hidden (1)");
}
