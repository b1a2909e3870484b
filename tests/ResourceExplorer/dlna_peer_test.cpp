// The DLNA explorer against minidlna on a private link, driven the way the network screens drive it: through the
// browsing handle (server list, folders, a folder of 1,200 files, up and back), the player's decoder on a listed
// resource URL, and the download runner on a DLNA job.
#include "WIFIView/Downloader.h"
#include "WIFIView/NetDriveHandler.h"
#include "engine/KSPlayerServices.h"
#include "platform/foundation/RunLoop.h"
#include "support/EngineFixtures.h"
#include "support/Partials.h"
#include "support/TestSupport.h"
#include "upnp/minidlna_fixture.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using testsupport::runUntil;

namespace {

upnptest::Netns* gNet = nullptr;
std::string gSkip, gDir;
const char* kServer = "Kestrel DLNA";

class Lists : public NetDriveHandlerDelegate {
public:
    void updateListFromHandler(const QVariantList& entries) override {
        onMain = onMain && platform::isMainThread();
        lists.push_back(entries);
    }
    std::vector<QVariantList> lists;
    bool onMain = true;
};

QVariantMap entryNamed(const QVariantList& list, const QString& name) {
    for (const auto& e : list)
        if (e.toMap().value("name").toString() == name) return e.toMap();
    return {};
}

std::string sha256(const std::string& path) {
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly)) return "unreadable " + path;
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex().toStdString();
}

class DlnaPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gNet = upnptest::openPeerSide("dlna", gDir, gSkip);
        if (!gSkip.empty()) return;
        fs::create_directories(gDir + "/media/many");
        fs::create_directories(gDir + "/media/clips");
        const std::string tone = gDir + "/tone.mp3";
        if (!upnptest::makeTone(tone) ||
            testsupport::makeMedia(gDir + "/media/clips", "clip.mp4",
                                   "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=300 -t 2 "
                                   "-c:v libx264 -preset veryfast -g 25 -c:a aac -b:a 48k -shortest")
                .empty()) {
            gSkip = "ffmpeg could not make the media";
            return;
        }
        for (int i = 1; i <= 1200; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/t%04d.mp3", i);
            fs::create_hard_link(tone, gDir + "/media/many" + name);
        }
        upnptest::Minidlna server(*gNet, gDir, kServer, "");
        gSkip = server.error;
    }
    static void TearDownTestSuite() { upnptest::closePeerSide(gNet, gDir); }
    void SetUp() override {
        if (!gSkip.empty()) GTEST_SKIP() << gSkip;
    }

    // Lists `path` and waits for the list that answers it.
    QVariantList navigate(const QString& path) {
        const size_t before = lists.lists.size();
        handler.navigate(path);
        EXPECT_TRUE(runUntil([&] { return lists.lists.size() > before; }, 30000)) << path.toStdString();
        return lists.lists.empty() ? QVariantList() : lists.lists.back();
    }

    // Opens the DLNA source and waits until the server is listed, searching again every few seconds.
    bool openServerList() {
        handler.delegate = &lists;
        handler.start(QStringLiteral("DLNA"));
        auto listed = [&] { return !lists.lists.empty() && !entryNamed(lists.lists.back(), kServer).isEmpty(); };
        for (int round = 0; round < 8 && !listed(); ++round)
            if (!runUntil(listed, 4000)) handler.navigate(QString()); // a refresh of the server list searches again
        return listed();
    }

    // The clip folder's list: server, "Browse Folders", "clips".
    QVariantList openClips() {
        if (!openServerList()) return {};
        navigate(kServer);
        navigate(QString(kServer) + "/Browse Folders");
        return navigate(QString(kServer) + "/Browse Folders/clips");
    }

    Lists lists;
    NetDriveHandler handler;
};

TEST_F(DlnaPeer, ListsServersFoldersAndEveryChild) {
    ASSERT_TRUE(openServerList());
    EXPECT_EQ(handler.getType(), "DLNA");
    const QVariantMap server = entryNamed(lists.lists.back(), kServer);
    EXPECT_EQ(server.value("type").toString(), "NSFileTypeDirectory");

    const QVariantList root = navigate(kServer);
    std::set<QString> names;
    for (const auto& e : root)
        names.insert(e.toMap().value("name").toString());
    EXPECT_TRUE(names.count("Browse Folders") && names.count("Music") && names.count("Video")) << root.size();

    navigate(QString(kServer) + "/Browse Folders");
    const QVariantList many = navigate(QString(kServer) + "/Browse Folders/many");
    ASSERT_EQ(many.size(), 1200) << "a folder larger than one page is listed completely";
    const qint64 toneSize = static_cast<qint64>(fs::file_size(gDir + "/tone.mp3"));
    std::set<QString> files;
    for (const auto& e : many) {
        const QVariantMap m = e.toMap();
        files.insert(m.value("name").toString());
        EXPECT_EQ(m.value("size").toLongLong(), toneSize);
        EXPECT_EQ(m.value("type").toString(), "NSFileTypeRegular");
    }
    EXPECT_EQ(files.size(), 1200u);
    EXPECT_TRUE(files.count("t0001.mp3") && files.count("t1200.mp3")) << "titles carry the resource's extension";
    const QString resource = handler.getUTI("t0007.mp3");
    EXPECT_TRUE(resource.startsWith("http://10.77.0.2:8200/"));
    // The player's view of the handle answers for the listing it was given, also once the handle lists another.
    const std::shared_ptr<KSNetDrive> drive = makePlayerDrive(&handler);
    EXPECT_TRUE(drive->isDLNA());
    EXPECT_EQ(drive->getUTI("t0007.mp3"), resource);

    // Up to the folder, up to the server's root, up to the server list.
    const QVariantList folders = navigate(QString(kServer) + "/Browse Folders");
    EXPECT_TRUE(handler.getUTI("t0007.mp3").isEmpty());
    EXPECT_EQ(drive->getUTI("t0007.mp3"), resource);
    EXPECT_FALSE(entryNamed(folders, "many").isEmpty());
    EXPECT_FALSE(entryNamed(folders, "clips").isEmpty());
    navigate(kServer);
    const QVariantList servers = navigate(QString());
    EXPECT_FALSE(entryNamed(servers, kServer).isEmpty());
    EXPECT_TRUE(lists.onMain) << "every list reaches the delegate on the main thread";
}

// A source reopened while a large folder is still being read: the old handle goes at once, and only the new
// source's lists arrive.
TEST_F(DlnaPeer, ReopenDuringBrowse) {
    ASSERT_TRUE(openServerList());
    navigate(kServer);
    navigate(QString(kServer) + "/Browse Folders");
    handler.navigate(QString(kServer) + "/Browse Folders/many");
    const size_t before = lists.lists.size();
    handler.start(QStringLiteral("DLNA"));
    ASSERT_TRUE(runUntil([&] { return lists.lists.size() > before; }, 10000));
    runUntil([] { return false; }, 1500); // room for a stale list to show up
    for (size_t i = before; i < lists.lists.size(); ++i)
        for (const auto& e : lists.lists[i])
            EXPECT_NE(e.toMap().value("type").toString(), "NSFileTypeRegular") << "a list of the released handle";
    EXPECT_EQ(handler.getCurrent(), "");
}

TEST_F(DlnaPeer, ClipPlaysThroughTheDecoderAndDownloads) {
    const QVariantList clips = openClips();
    const QVariantMap clip = entryNamed(clips, "clip.mp4");
    ASSERT_FALSE(clip.isEmpty()) << clips.size();
    const std::string local = gDir + "/media/clips/clip.mp4";
    EXPECT_EQ(clip.value("size").toLongLong(), static_cast<qint64>(fs::file_size(local)));
    const std::string url = handler.getUTI("clip.mp4").toStdString();
    ASSERT_EQ(url.rfind("http://10.77.0.2:8200/", 0), 0u) << url;

    // The player hands a DLNA item's resource URL to the decoder: its pictures equal ffmpeg's of the local file.
    std::string probed, reference;
    ASSERT_EQ(testsupport::runCommand("ip netns exec " + gNet->cp + " timeout 120 " +
                                          testsupport::shellQuote(testsupport::toolPath("engine-probe")) + " " +
                                          testsupport::shellQuote(url),
                                      &probed),
              0);
    testsupport::runCommand("ffmpeg -nostdin -loglevel error -i " + testsupport::shellQuote(local) +
                                " -map 0:v -f framemd5 -pix_fmt yuv420p -",
                            &reference);
    const auto ref = testsupport::framemd5Entries(reference, 0);
    ASSERT_EQ(ref.size(), 50u);
    EXPECT_EQ(testsupport::framemd5Entries(probed, 0), ref);

    // A DLNA job of the Download Center, with the listed size.
    struct Done : DownloaderDelegate {
        void downloadComplete(QVariantMap&) override { ++completions; }
        int completions = 0;
    } done;
    fs::create_directories(gDir + "/down");
    Downloader runner;
    runner.delegate = &done;
    auto job = std::make_shared<QVariantMap>(QVariantMap{{"type", "DLNA"},
                                                         {"name", "clip.mp4"},
                                                         {"download_folder", QString::fromStdString(gDir + "/down")},
                                                         {"download_url", QString::fromStdString(url)}});
    runner.startWithSize(clip.value("size").toLongLong(), job);
    EXPECT_EQ(job->value("status").toString(), "Downloading");
    ASSERT_TRUE(runUntil([&] { return done.completions > 0 || runner.isFailed(); }, 30000));
    EXPECT_FALSE(runner.isFailed());
    EXPECT_EQ(sha256(gDir + "/down/clip.mp4"), sha256(local));
    EXPECT_FALSE(fs::exists(partialOf(url, gDir + "/down/clip.mp4")));

    // A job that lost its URL fails instead of stopping the program.
    auto broken = std::make_shared<QVariantMap>(QVariantMap{
        {"type", "DLNA"}, {"name", "lost.mp4"}, {"download_folder", QString::fromStdString(gDir + "/down")}});
    runner.startWithSize(-1, broken);
    EXPECT_TRUE(runUntil([&] { return runner.isFailed(); }, 30000));
    EXPECT_FALSE(fs::exists(gDir + "/down/lost.mp4"));
}

} // namespace
