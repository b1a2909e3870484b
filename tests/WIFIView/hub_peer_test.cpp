// The network hub against real servers (vsftpd, nginx WebDAV over TLS with a test CA), logged in as a user whose
// password holds "@", ":", "/", "%" and a space: a form connects, the listing's title and back text follow the
// folder, the download jobs the hub posts run through the download runner into Documents with the server's bytes,
// the play URL reaches the file, subtitle previews fetch the file's bytes, and the cellular guard keeps every
// packet home.
#include "WIFIView/ClientView.h"
#include "WIFIView/Downloader.h"
#include "WIFIView/NetFolderExplorer.h"
#include "WIFIView/WIFIView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SecretStore.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Switch.h"
#include "shell/NetworkUtil.h"
#include "shell/SettingValue.h"
#include "support/PeerServers.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kUser = "kshubpeer";
const char* kPassword = "h@b:/p%w d";

testsupport::PeerServers* g_peers = nullptr;

class Peers : public ::testing::Environment {
public:
    void SetUp() override {
        if (geteuid() != 0) return;
        setenv("KESTREL_PEER_USER", kUser, 1);
        setenv("KESTREL_PEER_PASSWORD", kPassword, 1);
        g_peers = new testsupport::PeerServers({"vsftpd", "nginx"});
        if (!g_peers->ok()) return;
        setenv("KESTREL_CA_FILE", g_peers->ca().c_str(), 1);
        const QString movies = QString::fromStdString(g_peers->data()) + "/Movies";
        QDir().mkpath(movies);
        chmod(movies.toUtf8().constData(), 0777);
        int seed = 1;
        for (const char* name : {"a.mkv", "b.mp4", "c.mp3"}) {
            QByteArray bytes;
            for (int i = 0; i < 300000; ++i)
                bytes.append(static_cast<char>((i * 131 + seed * 7) & 0xff));
            ++seed;
            QFile f(movies + "/" + name);
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
        }
        QFile srt(movies + "/sub.srt");
        srt.open(QIODevice::WriteOnly);
        srt.write("1\n00:00:01,000 --> 00:00:02,000\nOne\n\n2\n00:00:03,000 --> 00:00:04,000\nTwo\n");
    }
    void TearDown() override {
        delete g_peers;
        g_peers = nullptr;
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Peers);

QByteArray sha(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray served(const QString& name) {
    return fileBytes(QString::fromStdString(g_peers->data()) + "/Movies/" + name);
}

class Hub : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_peers || !g_peers->ok()) GTEST_SKIP() << "needs root for the test servers";
        platform::UserDefaults::resetForTesting(defaults.path() + "/defaults.ini");
        platform::SecretStore::resetForTesting(true);
        WIFIView::cellularQuery() = [this] { return cellular; };
        GetSettingValue()->useCellular = 0;
        parent = new platform::ViewController;
        parent->view()->resize(768, 1004);
        hub = new WIFIView(parent);
        platform::NotificationCenter::defaultCenter().addObserver(this, "Add_Download",
                                                                  [this](const auto& n) { jobs << n.object.toMap(); });
        platform::NotificationCenter::defaultCenter().addObserver(this, "See_Download",
                                                                  [this](const auto&) { ++seen; });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(this);
        delete hub;
        delete parent;
        WIFIView::cellularQuery() = [] { return isCellNetwork(); };
        platform::UserDefaults::resetForTesting();
    }

    // Fills a form the way the user does and presses "add and connect".
    void addAndConnect(int type, const QString& address, int port) {
        if (type == 0)
            hub->pressedBtnFTP();
        else
            hub->pressedBtnWEBDAV();
        ClientView* form = type == 0 ? hub->clientFTP() : hub->clientWebDav();
        ASSERT_TRUE(form);
        form->tfAddress()->setText(address);
        form->tfPort()->setText(QString::number(port));
        form->tfUserID()->setText(kUser);
        form->tfPassword()->setText(kPassword);
        form->pressedActionAddConnect();
    }
    bool listed(const QString& name, int timeout = 15000) {
        return testsupport::runUntil(
            [&] {
                NetFolderExplorer* e = hub->folderExplorer();
                if (!e) return false;
                for (const auto& entry : e->pathList())
                    if (entry->name == name) return true;
                return false;
            },
            timeout);
    }

    QTemporaryDir defaults;
    testsupport::TempDocuments docs;
    platform::ViewController* parent = nullptr;
    WIFIView* hub = nullptr;
    int32_t cellular = 0;
    QList<QVariantMap> jobs;
    int seen = 0;
};

TEST_F(Hub, FtpAndWebDavFromTheFormToDownloadedFiles) {
    struct Source {
        int type;
        QString address;
        int port;
        QString kind;
    } sources[] = {{0, "127.0.0.1", g_peers->port("vsftpd"), "FTP"},
                   {1, "https://127.0.0.1", g_peers->port("nginx_tls"), "WEBDAV"}};
    for (const Source& s : sources) {
        SCOPED_TRACE(s.kind.toStdString());
        jobs.clear();
        addAndConnect(s.type, s.address, s.port);
        ASSERT_TRUE(listed("Movies"));
        NetFolderExplorer* explorer = hub->folderExplorer();
        EXPECT_EQ(explorer->listTitle(), QStringLiteral("%1:%2").arg(s.address).arg(s.port));
        explorer->traverseForward("Movies");
        ASSERT_TRUE(listed("a.mkv"));
        EXPECT_EQ(explorer->currentPath(), "Movies");
        EXPECT_TRUE(explorer->statusLine()->text().endsWith(" : 4")) << explorer->statusLine()->text().toStdString();

        // The play URL with the file's name reaches the served file (the FTP login goes separately).
        const hub::HandleFacts facts = hub::factsOf(hub->driver());
        QString url = hub::playPath(facts) + "a.mkv";
        const QString login = QUrl::toPercentEncoding(kUser) + ":" + QUrl::toPercentEncoding(kPassword) + "@";
        if (s.type == 0) url.replace("ftp://", "ftp://" + login);
        std::string body;
        const std::string cmd = "curl -sf --max-time 20 --cacert '" + g_peers->ca() + "' '" + url.toStdString() +
                                "' | sha256sum | cut -c1-64";
        ASSERT_EQ(testsupport::runCommand(cmd, &body), 0);
        EXPECT_EQ(QByteArray::fromStdString(body).trimmed(), sha(served("a.mkv")));

        // The subtitle preview fetches the whole file.
        EXPECT_EQ(NetFolderExplorer::fetchSubtitle(facts, "sub.srt"), served("sub.srt"));

        // Three chosen files (and an entry without a name) become three jobs and one "See_Download".
        const QString target = QString::fromStdString(docs.path()) + "/" + s.kind;
        QDir().mkpath(target);
        const int seenBefore = seen;
        hub->requestDownloadWithList_folder(
            {QVariantMap{{"name", "a.mkv"}, {"size", 300000}}, QVariantMap{{"name", ""}, {"size", 0}},
             QVariantMap{{"name", "b.mp4"}, {"size", 300000}}, QVariantMap{{"name", "c.mp3"}, {"size", 300000}}},
            target);
        ASSERT_EQ(jobs.size(), 3);
        EXPECT_EQ(seen, seenBefore + 1);
        struct Done : DownloaderDelegate {
            void downloadComplete(QVariantMap&) override { ++completed; }
            int completed = 0;
        };
        for (const QVariantMap& job : jobs) {
            EXPECT_EQ(job.value("type").toString(), s.kind);
            Done done;
            Downloader runner;
            runner.delegate = &done;
            runner.startWithSize(job.value("size").toLongLong(), std::make_shared<QVariantMap>(job));
            ASSERT_TRUE(testsupport::runUntil([&] { return done.completed == 1 || runner.isFailed(); }, 20000));
            ASSERT_FALSE(runner.isFailed());
            const QString name = job.value("name").toString();
            EXPECT_EQ(sha(fileBytes(target + "/" + name)), sha(served(name))) << name.toStdString();
        }
        hub->exitFolderExplorer(hub->folderExplorer());
        EXPECT_FALSE(hub->driver());
        // What the released handle had handed to the main loop runs before the next source opens.
        bool roundTrip = false;
        platform::dispatchMain([&roundTrip] { platform::dispatchMain([&roundTrip] { roundTrip = true; }); });
        EXPECT_TRUE(testsupport::runUntil([&roundTrip] { return roundTrip; }));
    }
    // Both servers are saved, newest first, with empty password fields.
    ClientInfo ftp;
    ftp.load();
    ASSERT_EQ(ftp.array().size(), 1);
    EXPECT_EQ(ftp.array()[0], QStringLiteral("127.0.0.1|%1|%2|0||2|").arg(g_peers->port("vsftpd")).arg(kUser));
    EXPECT_EQ(ftp.password(), kPassword);
}

TEST_F(Hub, SavedServersShowTheListAndConnectFromIt) {
    ClientInfo saved;
    saved.load();
    saved.addLine(ClientInfo::makeInfoLine("127.0.0.1", g_peers->port("vsftpd"), kUser, kPassword, 0, 2, {}));
    saved.save();
    hub->pressedBtnFTP();
    ServerListViewController* list = hub->serverList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->labelViewTitle()->text(), platform::localized("FTPServerList"));
    ASSERT_EQ(list->numberOfRows(list->tableFTPServer(), 0), 1);
    list->tableFTPServer()->tapRow({0, 0});
    ASSERT_TRUE(listed("Movies"));
    // Leaving the explorer opened from the list goes back to the hub's buttons.
    hub->exitFolderExplorer(hub->folderExplorer());
    EXPECT_FALSE(hub->serverList());
    EXPECT_FALSE(hub->clientFTP());
}

TEST_F(Hub, CellularGuardKeepsEveryPacketHome) {
    const QString log = QString::fromStdString(g_peers->dir()) + "/vsftpd.xfer";
    const qint64 before = QFileInfo(log).size();
    cellular = 1;
    addAndConnect(0, "127.0.0.1", g_peers->port("vsftpd"));
    ASSERT_TRUE(hub->folderExplorer());
    EXPECT_EQ(hub->folderExplorer()->statusLine()->text(), platform::localized("WifiErrorComment"));
    EXPECT_FALSE(hub->driver());
    EXPECT_EQ(GetGlobalValue()->onCellular.load(), 1);
    testsupport::runUntil([] { return false; }, 1500);
    EXPECT_EQ(QFileInfo(log).size(), before); // no connection reached the server
    hub->exitFolderExplorer(hub->folderExplorer());

    // DLNA stays home on cellular even when the setting allows cellular use; FTP then goes out.
    GetSettingValue()->useCellular = 1;
    hub->pressedBtnDLNA();
    EXPECT_EQ(hub->folderExplorer()->statusLine()->text(), platform::localized("WifiErrorComment"));
    EXPECT_FALSE(hub->driver());
    hub->exitFolderExplorer(hub->folderExplorer());
    hub->pressedBtnFTP();
    hub->serverList()->tableFTPServer()->tapRow({0, 0});
    EXPECT_TRUE(listed("Movies"));
}

TEST_F(Hub, SavedServerEditingFromTheListsAndTheForm) {
    ClientInfo saved;
    saved.load();
    saved.addLine(ClientInfo::makeInfoLine("old.example", 2121, "ann", "pw-old", 21, 1, {}));
    saved.addLine(ClientInfo::makeInfoLine("new.example", 21, "", "", 0, 2, {}));
    saved.save();
    hub->pressedBtnFTP();
    ServerListViewController* list = hub->serverList();
    ASSERT_TRUE(list);
    parent->view()->show(); // rows are made for a table on screen
    list->tableFTPServer()->reloadData();
    testsupport::runUntil([&] { return list->tableFTPServer()->cellForRow({0, 1}) != nullptr; }, 2000);
    auto* row = static_cast<HistoryCell*>(list->tableFTPServer()->cellForRow({0, 1}));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->labelInfo()->text(), "Port: 2121   User: ann   Encoding: " + platform::localized("FTPEncoding21"));
    EXPECT_TRUE(static_cast<HistoryCell*>(list->tableFTPServer()->cellForRow({0, 0}))
                    ->labelInfo()
                    ->text()
                    .contains("User: anonymous"));

    // The detail button opens the saved server in the form's edit mode, without connecting.
    row->detailButton()->click();
    ClientView* form = hub->clientFTP();
    ASSERT_TRUE(form);
    EXPECT_FALSE(hub->folderExplorer());
    EXPECT_EQ(form->clientMode(), 1);
    EXPECT_TRUE(form->btnEditConnect()->isVisibleTo(form->view()));
    EXPECT_EQ(form->tfAddress()->text(), "old.example");
    EXPECT_EQ(form->tfPort()->text(), "2121");
    EXPECT_EQ(form->tfPassword()->text(), "pw-old");
    EXPECT_FALSE(form->swPassive()->isOn());
    EXPECT_EQ(form->nEncoding(), 21);

    // The form's own list: a tap selects and saves the server without connecting; closing the list fills the form.
    form->pressedAppearList();
    ASSERT_TRUE(form->serverList());
    form->serverList()->tableFTPServer()->tapRow({0, 0});
    EXPECT_FALSE(hub->folderExplorer());
    form->serverList()->btnBackClicked();
    EXPECT_EQ(form->tfAddress()->text(), "new.example");
    EXPECT_EQ(form->tfPort()->text(), ""); // 21 shows as the placeholder
    EXPECT_TRUE(form->swPassive()->isOn());
    ClientInfo reread;
    reread.load();
    EXPECT_EQ(reread.address(), "new.example");

    // Editing replaces the line in place; an empty address saves nothing.
    form->tfPort()->setText("2222");
    EXPECT_EQ(form->editHistoryFromTextFiled(), 1);
    reread.load();
    EXPECT_EQ(reread.array(), (QStringList{"new.example|2222||0||2|", "old.example|2121|ann|21||1|"}));
    form->tfAddress()->clear();
    EXPECT_EQ(form->addHistoryFromTextFiled(), -1);
    reread.load();
    EXPECT_EQ(reread.array().size(), 2);

    // A login typed into the address moves to the user and password fields; the saved address has none.
    form->tfAddress()->setText("ftp://zoe:s3cret@login.example/pub");
    form->tfUserID()->clear();
    form->tfPassword()->clear();
    EXPECT_EQ(form->addHistoryFromTextFiled(), 1);
    EXPECT_EQ(form->tfAddress()->text(), "ftp://login.example/pub");
    EXPECT_EQ(form->tfUserID()->text(), "zoe");
    reread.load();
    EXPECT_EQ(reread.address(), "ftp://login.example/pub");
    EXPECT_EQ(reread.user(), "zoe");
    EXPECT_EQ(reread.password(), "s3cret");
    for (const QString& line : reread.array())
        EXPECT_FALSE(line.contains("s3cret")) << line.toStdString();
}

TEST_F(Hub, CloudAccountsOpenInAPopoverOnAWideTablet) {
    if (!platform::Device::current().isPad()) GTEST_SKIP() << "tablet profile only";
    hub->btnSettingClicked();
    ASSERT_TRUE(hub->popover());
    ASSERT_TRUE(hub->cloudSetting());
    EXPECT_EQ(hub->popover()->popoverContentSize(), QSize(320, 190));
    hub->disapperCloudSetting(hub->cloudSetting());
    EXPECT_FALSE(hub->popover());
    EXPECT_FALSE(hub->cloudSetting());
}

} // namespace
