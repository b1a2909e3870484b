// The sharing screens: settings fields and ports, the status screen's servers, addresses, port errors and the
// transfer texts it shows.
#include "WIFIView/WebShareSettings.h"
#include "platform/foundation/Bundle.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"
#include "support/TestSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

bool reachable(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(2000);
}

struct Owner : WebShareSettingsDelegate, WebShareControllerDelegate {
    void requestShowWebShareView() override { ++show; }
    void requestCloseWebShareSetting() override { ++closeSettings; }
    void requestCloseWebShareController() override { ++closeController; }
    int show = 0, closeSettings = 0, closeController = 0;
};

class Sharing : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("KESTREL_WIFI_IF", "lo");
        host.view()->resize(800, 700);
        *GetSettingValue() = SettingValue{};
    }
    testsupport::TempDocuments docs;
    platform::ViewController host;
    Owner owner;
};

TEST_F(Sharing, SettingsFieldsKeepUsablePorts) {
    WebShareSettings settings(&host, "WebShareSettings", &owner);
    // Unset ports become the defaults, stored; the defaults show as the placeholders.
    EXPECT_EQ(GetSettingValue()->ftpPort, 2121);
    EXPECT_EQ(GetSettingValue()->httpPort, 8080);
    EXPECT_EQ(settings.tfFTPPort()->text(), "");
    EXPECT_EQ(settings.tfFTPPort()->placeholderText(), "2121");
    struct Case {
        QString typed;
        bool accepted;
        int stored;
        QString shown;
    } cases[] = {
        {"4021", true, 4021, "4021"},   {"", true, 4021, ""},        {"80", false, 4021, "4021"},
        {"70000", false, 4021, "4021"}, {"x1", false, 4021, "4021"},
    };
    for (const Case& k : cases) {
        settings.tfFTPPort()->setText(k.typed);
        EXPECT_EQ(settings.saveSetting(settings.tfFTPPort()), k.accepted) << k.typed.toStdString();
        EXPECT_EQ(GetSettingValue()->ftpPort, k.stored) << k.typed.toStdString();
        EXPECT_EQ(settings.tfFTPPort()->text(), k.shown) << k.typed.toStdString();
    }
    settings.btnOkClicked();
    EXPECT_EQ(owner.show, 1);
    settings.btnBackClicked();
    EXPECT_EQ(owner.closeSettings, 1);
}

TEST_F(Sharing, StatusScreenServesWhileOpenAndSaysWhenAPortIsTaken) {
    const quint16 ftp = freePort(), http = freePort();
    GetSettingValue()->ftpPort = ftp;
    GetSettingValue()->httpPort = http;
    {
        WebShareController screen(&host, "WebShareView", &owner);
        EXPECT_EQ(shell::stores::keepAlive(), 1);
        EXPECT_TRUE(reachable(ftp));
        EXPECT_TRUE(reachable(http));
        ASSERT_TRUE(testsupport::runUntil([&] { return !screen.ipAddressLabel()->text().isEmpty(); }));
        char host[256] = {};
        gethostname(host, 255);
        EXPECT_EQ(screen.ipAddressLabel()->text(),
                  QString::asprintf("http://127.0.0.1:%d \nhttp://%s.local:%d", http, host, http));
        EXPECT_EQ(screen.ipAddressLabelFtp()->text(),
                  QString::asprintf("ftp://127.0.0.1:%d \nftp://%s.local:%d", ftp, host, ftp));
        EXPECT_EQ(screen.ftpComment()->text(), platform::localized("FTPOKComment"));
        screen.btnBackClicked();
        EXPECT_EQ(owner.closeController, 1);
        EXPECT_EQ(shell::stores::keepAlive(), 0);
        EXPECT_FALSE(reachable(ftp));
        EXPECT_FALSE(reachable(http));
    }
    // Someone else holds the web port: the screen says so; FTP still runs.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, http));
    WebShareController screen(&host, "WebShareView", &owner);
    ASSERT_TRUE(testsupport::runUntil([&] { return !screen.ipAddressLabel()->text().isEmpty(); }));
    EXPECT_EQ(screen.httpListeningPort(), 0);
    EXPECT_EQ(screen.wifiComment()->text(), platform::localized("WifiPortInUse").replace("%d", QString::number(http)));
    EXPECT_TRUE(reachable(ftp));
}

TEST_F(Sharing, TransferTexts) {
    struct Case {
        int32_t state;
        uint64_t size, done;
        const char *status, *progress, *folder, *file;
    } cases[] = {
        {0, 10 << 20, 5 << 20, "WifiReceiving", "50% 5.0 MB / 10.0 MB", "/Movies/", "a.mkv"},
        {0, 10 << 20, 10 << 20, "WifiReceiveDone", "100% 10.0 MB / 10.0 MB", "/Movies/", "a.mkv"},
        {1, 500, 250, "WifiSending", "50% 250 Byte / 500 Byte", "/Movies/", "a.mkv"},
        {1, 4096, 1024, "WifiSending", "25% 1.0 KB / 4.0 KB", "/Movies/", "a.mkv"},
        {1, 0, 0, "WifiSendDone", " 0% 0 Byte / 0 Byte", "/Movies/", "a.mkv"}, // empty file: no division by 0
        {-1, 10, 5, "WifiStatus", "", "", ""},
    };
    for (const Case& k : cases) {
        const WebShareProgressTexts t = webShareProgress(k.state, k.size, k.done, "/docs/Movies/a.mkv", "/docs", false);
        EXPECT_EQ(t.status, k.status);
        EXPECT_EQ(t.progress, k.progress);
        EXPECT_EQ(t.folder, k.folder);
        EXPECT_EQ(t.filename, k.file);
    }
    EXPECT_EQ(webShareProgress(1, 10, 5, "/docs/a.mkv", "/docs", false).folder, "/");
    EXPECT_EQ(webShareProgress(0, 10, 5, "x", "/docs", true).status, "WifiReceivingiPad");
}

} // namespace
