// The hub's rules without a screen: saved-server lines and their store (passwords kept out of it), listing titles
// and back texts, play URLs, and the download jobs built from a selection.
#include "WIFIView/ClientInfo.h"
#include "WIFIView/HubRules.h"
#include "platform/foundation/SecretStore.h"
#include "platform/foundation/UserDefaults.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

class Store : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.path() + QStringLiteral("/defaults.ini");
        platform::UserDefaults::resetForTesting(path);
        platform::SecretStore::resetForTesting(true);
    }
    void TearDown() override { platform::UserDefaults::resetForTesting(); }
    QString fileText() {
        platform::UserDefaults::standard().synchronize();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    QTemporaryDir dir;
    QString path;
};

TEST(ClientInfoLine, MakeInfoLine) {
    struct Case {
        QString address;
        int port;
        QString user, password;
        int encoding, passive;
        QString prefix, line;
    } cases[] = {
        {"server", 0, {}, {}, 3, 2, {}, "server|21||3||2|"},
        {"dav.example", 8443, "bob", "pw", 0, 1, "files", "dav.example|8443|bob|0|pw|1|files"},
        // A "|" inside a field cannot split the line.
        {"http://h/a|b", 0, "u|v", "p|q", 0, 0, {}, "http://h/a%7Cb|21|u%7Cv|0|p%7Cq|0|"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ClientInfo::makeInfoLine(c.address, c.port, c.user, c.password, c.encoding, c.passive, c.prefix),
                  c.line);
    EXPECT_TRUE(ClientInfo::makeInfoLine(QString(), 21, "u", "p", 0, 2, {}).isNull());
    const QStringList f = ClientInfo::splitLine("http://h/a%7Cb|21|u%7Cv|0|p%7Cq|0|");
    EXPECT_EQ(f[0], "http://h/a%7Cb"); // an equivalent URL
    EXPECT_EQ(f[2], "u|v");
    EXPECT_EQ(f[4], "p|q");
}

TEST_F(Store, FtpKindRoundTripsWithoutPasswordsInTheFile) {
    ClientInfo info;
    info.load();
    EXPECT_EQ(info.passive(), 2); // unset reads as passive
    info.addLine(ClientInfo::makeInfoLine("old.example", 21, "ann", "first-secret", 0, 2, {}));
    info.addLine(ClientInfo::makeInfoLine("127.0.0.1", 2121, "k", "p@ss:w/o%rd", 21, 1, {}));
    info.setAddress("127.0.0.1");
    info.setPort(2121);
    info.setUser("k");
    info.setPassword("p@ss:w/o%rd");
    info.setPassive(1);
    info.save();
    const QString text = fileText();
    EXPECT_FALSE(text.contains("first-secret"));
    EXPECT_FALSE(text.contains("w/o"));
    EXPECT_TRUE(text.contains("ftpPassive=1"));

    ClientInfo again;
    again.load();
    ASSERT_EQ(again.array().size(), 2);
    EXPECT_EQ(again.array()[0], "127.0.0.1|2121|k|21||1|"); // newest first, layout kept, password field empty
    EXPECT_EQ(again.password(), "p@ss:w/o%rd");
    ASSERT_TRUE(again.selectIndex(1));
    EXPECT_EQ(again.address(), "old.example");
    EXPECT_EQ(again.user(), "ann");
    EXPECT_EQ(again.password(), "first-secret");
    EXPECT_FALSE(again.selectIndex(2)); // a stale index changes nothing
    EXPECT_FALSE(again.selectIndex(-1));
    EXPECT_EQ(again.address(), "old.example");
}

TEST_F(Store, LegacyLinesLoadAndTheirPasswordsMoveToTheKeyring) {
    {
        QSettings legacy(path, QSettings::IniFormat);
        legacy.setValue("defaultFTPServerHistory",
                        QStringList{"five.example|21|anonymous|0|", "", "six.example|2121|u|3|s3cret|1",
                                    "seven.example|21|v|0|pw7|2|tag", "short|21"});
        legacy.setValue("defaultAddress", "six.example");
        legacy.setValue("defaultPort", 2121);
        legacy.setValue("defaultUsername", "u");
        legacy.setValue("defaultPassword", "s3cret");
    }
    ClientInfo info;
    info.load();
    ASSERT_EQ(info.array().size(), 4); // the empty line is dropped
    EXPECT_EQ(info.password(), "s3cret");
    const QString text = fileText();
    EXPECT_FALSE(text.contains("s3cret"));
    EXPECT_FALSE(text.contains("pw7"));

    ASSERT_TRUE(info.selectIndex(0)); // five fields: passive, no tag
    EXPECT_EQ(info.passive(), 2);
    EXPECT_EQ(info.prefix(), "");
    EXPECT_EQ(info.user(), "anonymous");
    ASSERT_TRUE(info.selectIndex(1)); // six fields: its own passive flag
    EXPECT_EQ(info.passive(), 1);
    EXPECT_EQ(info.encoding(), 3);
    EXPECT_EQ(info.password(), "s3cret");
    ASSERT_TRUE(info.selectIndex(2));
    EXPECT_EQ(info.password(), "pw7");
    EXPECT_EQ(info.prefix(), "tag");
    ASSERT_TRUE(info.selectIndex(3)); // fewer than five fields: the missing ones read empty or 0
    EXPECT_EQ(info.address(), "short");
    EXPECT_EQ(info.user(), "");
    EXPECT_EQ(info.encoding(), 0);
}

TEST_F(Store, OtherKindsUseTaggedKeysAndTheSharedPrefix) {
    ClientInfo dav(QStringLiteral("WEBDAV"));
    dav.load();
    dav.addLine(ClientInfo::makeInfoLine("https://127.0.0.1", 8443, "u", "pw", 0, 2, "files"));
    dav.setAddress("https://127.0.0.1");
    dav.setPrefix("files");
    dav.save();
    platform::UserDefaults& d = platform::UserDefaults::standard();
    EXPECT_EQ(d.stringForKey("WEBDAVdefaultAddress"), "https://127.0.0.1");
    EXPECT_EQ(d.stringForKey("webdavPrefix"), "files");
    EXPECT_FALSE(d.hasKey("ftpPassive"));
    EXPECT_FALSE(d.hasKey("defaultAddress"));
    // Deleting the last line leaves an empty list under the kind's history key.
    ASSERT_TRUE(dav.removeLine(0));
    EXPECT_FALSE(dav.removeLine(0));
    dav.save();
    EXPECT_TRUE(d.hasKey("WEBDAVdefaultFTPServerHistory"));
    ClientInfo again(QStringLiteral("WEBDAV"));
    again.load();
    EXPECT_TRUE(again.array().isEmpty());

    ClientInfo streams(QStringLiteral("Streaming"));
    streams.load();
    streams.addLine(ClientInfo::makeInfoLine("http://127.0.0.1/a.mp4", 0, {}, {}, 0, 0, {}));
    streams.save();
    ClientInfo reread(QStringLiteral("Streaming"));
    reread.load();
    EXPECT_EQ(reread.array(), QStringList{"http://127.0.0.1/a.mp4|21||0||0|"});
}

TEST(HubRules, Paths) {
    const char* parents[][2] = {{"/a/b", "/a"}, {"/a", "/"}, {"a", ""}, {"", ""}, {"/", "/"}, {"a/b/", "a"}};
    for (auto& p : parents)
        EXPECT_EQ(hub::parentPath(p[0]), QString::fromUtf8(p[1])) << p[0];
    const char* lasts[][2] = {{"/a", "a"}, {"/", "/"}, {"", ""}, {"a/b/", "b"}, {"x", "x"}};
    for (auto& p : lasts)
        EXPECT_EQ(hub::lastComponent(p[0]), QString::fromUtf8(p[1])) << p[0];
}

TEST(HubRules, AServersLoginLeavesItsSavedAddress) {
    const struct {
        const char *address, *user, *password, *outAddress, *outUser, *outPassword;
    } cases[] = {
        // The address's login fills empty fields; a password typed into its field stays.
        {"ftp://alice:s3cret@host:2121/pub/films", "", "", "ftp://host:2121/pub/films", "alice", "s3cret"},
        {"alice:s3cret@host", "", "typed", "host", "alice", "typed"},
        {"https://bob@dav.example:8443/dav", "", "", "https://dav.example:8443/dav", "bob", ""},
        // The user name ends at the first ":": a password may hold more of them.
        {"ftp://alice:s3:cr:et@host/pub", "", "", "ftp://host/pub", "alice", "s3:cr:et"},
        {"alice::@host", "", "", "host", "alice", ":"},
        // With a user in its field the address's login is ignored when connecting: it is only dropped.
        {"ftp://alice:s3cret@host/pub", "carol", "pw", "ftp://host/pub", "carol", "pw"},
        // Two "@": no login is read from it, the host follows the last one.
        {"a@b:c@host/x", "", "", "host/x", "", ""},
        // "@" after the host, or nothing after it, or none at all: the address stays.
        {"ftp://host/mail@home", "", "", "ftp://host/mail@home", "", ""},
        {"alice:s3cret@", "", "", "alice:s3cret@", "", ""},
        {"host:21", "u", "p", "host:21", "u", "p"},
    };
    for (const auto& c : cases) {
        const hub::FormLogin l = hub::loginOutOfAddress(c.address, c.user, c.password);
        EXPECT_EQ(l.address, c.outAddress) << c.address;
        EXPECT_EQ(l.user, c.outUser) << c.address;
        EXPECT_EQ(l.password, c.outPassword) << c.address;
    }
}

TEST(HubRules, ListingLabels) {
    hub::HandleFacts ftp;
    ftp.type = "FTP";
    ftp.base = "server";
    ftp.port = 21;
    hub::ListingLabels root = hub::listingLabels(ftp, "");
    EXPECT_TRUE(root.atRoot);
    EXPECT_EQ(root.title, "server:21");
    EXPECT_TRUE(root.backText.isNull());
    EXPECT_EQ(hub::listingLabels(ftp, "/a/b").backText, "a");
    EXPECT_EQ(hub::listingLabels(ftp, "/a").backText, "/");
    EXPECT_EQ(hub::listingLabels(ftp, "a").backText, "server:21");
    hub::HandleFacts dav = ftp;
    dav.prefix = "files";
    EXPECT_EQ(hub::listingLabels(dav, "files").title, "files"); // the root of a tagged server shows its folder
    hub::HandleFacts dlna;
    dlna.type = "DLNA";
    EXPECT_EQ(hub::listingLabels(dlna, "").title, "DLNA Server");
    EXPECT_EQ(hub::listingLabels(dlna, "Videos").backText, "DLNA Server");
    dlna.type = "GOOGLEDRIVE";
    EXPECT_EQ(hub::sourceName(dlna), "Google Drive");
}

TEST(HubRules, PlayPaths) {
    hub::HandleFacts h;
    h.type = "FTP";
    h.base = "server";
    h.port = 21;
    h.current = "video";
    h.user = "u";
    h.password = "p@:/%";
    EXPECT_EQ(hub::playPath(h), "ftp://server:21/video/"); // the login goes to the player separately
    h.current = "";
    EXPECT_EQ(hub::playPath(h), "ftp://server:21/");
    h.current = "/abs/dir";
    EXPECT_EQ(hub::playPath(h), "ftp://server:21//abs/dir/");

    h.type = "WEBDAV";
    h.base = "https://dav.example";
    h.port = 443;
    h.current = "My Videos/2024";
    const QString url = hub::playPath(h);
    EXPECT_EQ(url, "https://u:p%40%3A%2F%25@dav.example:443/My%20Videos/2024/");
    const QUrl parsed(url + "clip.mkv");
    EXPECT_EQ(parsed.host(), "dav.example");
    EXPECT_EQ(parsed.userName(), "u");
    EXPECT_EQ(parsed.password(), "p@:/%");
    EXPECT_EQ(parsed.path(), "/My Videos/2024/clip.mkv");
    h.base = "dav.example";
    h.port = 80;
    h.current = "";
    EXPECT_EQ(hub::playPath(h), "http://u:p%40%3A%2F%25@dav.example:80/");
}

TEST(HubRules, DownloadElements) {
    hub::HandleFacts ftp;
    ftp.type = "FTP";
    ftp.base = "127.0.0.1";
    ftp.port = 2121;
    ftp.current = "Movies";
    ftp.user = "u";
    ftp.password = "pw";
    ftp.encoding = 3;
    ftp.passive = 1;
    const QVariantList three{QVariantMap{{"name", "a.mkv"}, {"size", 10}}, QVariantMap{{"name", ""}, {"size", 1}},
                             QVariantMap{{"name", "b.mkv"}, {"size", qint64(5000000000)}}};
    int skipped = 0;
    QList<QVariantMap> jobs = hub::downloadElements(ftp, three, "/docs", &skipped);
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(jobs[1].value("size").toLongLong(), 5000000000LL);
    EXPECT_EQ(QStringList(jobs[0].keys()), (QStringList{"address", "current", "download_folder", "encoding", "name",
                                                        "passive", "password", "port", "size", "type", "user"}));
    EXPECT_EQ(jobs[0].value("passive").toInt(), 1);

    hub::HandleFacts dropbox;
    dropbox.type = "DROPBOX";
    dropbox.current = "/x";
    jobs = hub::downloadElements(dropbox, three, "/docs");
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(QStringList(jobs[0].keys()), (QStringList{"current", "download_folder", "name", "size", "type"}));

    hub::HandleFacts dlna;
    dlna.type = "DLNA";
    dlna.uti = [](const QString& name) { return name == "a.mkv" ? QString("http://10.0.0.2/a") : QString(); };
    jobs = hub::downloadElements(dlna, three, "/docs", &skipped);
    ASSERT_EQ(jobs.size(), 1); // an entry without a resource URL is left out
    EXPECT_EQ(skipped, 2);
    EXPECT_EQ(jobs[0].value("download_url").toString(), "http://10.0.0.2/a");
    EXPECT_FALSE(jobs[0].contains("current"));

    hub::HandleFacts unknown;
    unknown.type = "SMB";
    EXPECT_TRUE(hub::downloadElements(unknown, three, "/docs").isEmpty());

    const QVariantMap s = hub::streamingElement("http://h/v.mp4", "/docs");
    EXPECT_EQ(QStringList(s.keys()), (QStringList{"download_folder", "download_url", "type"}));
    const QVariantList play = hub::streamingPlayList({"http://h/1.mp4", "http://h/2.mp4"});
    ASSERT_EQ(play.size(), 2);
    EXPECT_EQ(play[1].toMap().value("size").toLongLong(), 1048576);
}

} // namespace
