#include "platform/foundation/AtomicFile.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Iconv.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/Plist.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QTimeZone>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace platform;

TEST(Iconv, SingleByteCharsetsThatNeedThreeUtf8BytesPerCharacter) {
    struct Case {
        const char* charset;
        std::string in;
        std::string utf8;
    } cases[] = {
        {"ISO-8859-11", std::string(200, '\xa1'), [] { std::string s; for (int i = 0; i < 200; ++i) s += "\xe0\xb8\x81"; return s; }()},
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
    std::string bad = "ab\xff\xfe" "cd";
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
    int fired = 0, cancelled = 0;
    int t1 = 0, t2 = 0;
    performAfter(&t1, 0.02, [&] { ++fired; });
    performAfter(&t2, 0.02, [&] { ++cancelled; });
    EXPECT_EQ(pendingPerforms(&t2), 1);
    cancelPerforms(&t2);
    bool mainRan = false;
    dispatchMain([&] { mainRan = isMainThread(); });
    EXPECT_TRUE(testsupport::runUntil([&] { return fired == 1 && mainRan; }));
    testsupport::runUntil([] { return false; }, 60);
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
