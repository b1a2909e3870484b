// The help page's own behaviour: a load the user stops is only stopped (the page stays), the next touch closes it
// and tells the presenter; an address that cannot load shows the failure text and then the manual that comes with
// the program; addresses other than web pages and files are not loaded at all.
#include "platform/foundation/NotificationCenter.h"
#include "shell/HelpView.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// The web engine refuses to start as root inside its sandbox; this test (and nothing shipped) turns it off, before
// the test's application object exists.
const int kNoSandbox = (setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1), 0);

// A server that accepts connections and never answers: a load to it keeps running until stopped.
struct SilentServer {
    SilentServer() { server.listen(QHostAddress::LocalHost, 0); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/help.html").arg(server.serverPort()); }
    QTcpServer server;
};

struct Page {
    explicit Page(const QByteArray& address) : screen({platform::Idiom::Pad, 768, 1024, ""}) {
        screen.window()->setRootViewController(&root);
        help = new shell::HelpView;
        help->setFilename(address.constData(), false);
        root.presentViewController(help, false);
    }
    void clickBack() {
        auto* back = help->view()->findChild<QPushButton*>(QStringLiteral("backButton"));
        ASSERT_NE(back, nullptr);
        QTest::mouseClick(back, Qt::LeftButton);
        QCoreApplication::processEvents();
    }
    QString url() { return help->webViewObject()->url().toString(); }
    testsupport::TempDocuments docs;
    testsupport::ScreenFixture screen;
    platform::ViewController root;
    shell::HelpView* help = nullptr;
};

} // namespace

TEST(HelpPage, FirstBackStopsTheLoadTheSecondCloses) {
    SilentServer server;
    Page page(server.url().toUtf8());
    ASSERT_TRUE(testsupport::runUntil([&] { return page.help->isIndicatorAnimating(); }, 20000));
    EXPECT_EQ(page.help->label()->text(), QStringLiteral("Loading…"));
    int dismissed = 0;
    int token;
    platform::NotificationCenter::defaultCenter().addObserver(&token, "NotiFtpDownloadDismissModal",
                                                              [&](const platform::Notification&) { ++dismissed; });
    // The stopped load ends as a failed one; the page hears of it before this spy does (it listens first).
    QSignalSpy ended(page.help->webViewObject(), &QWebEngineView::loadFinished);
    QSignalSpy started(page.help->webViewObject(), &QWebEngineView::loadStarted);
    page.clickBack();
    EXPECT_EQ(page.root.presentedViewController(), page.help) << "the first touch only stops the load";
    EXPECT_FALSE(page.help->isIndicatorAnimating());
    ASSERT_TRUE(testsupport::runUntil([&] { return !ended.isEmpty(); }, 60000));
    EXPECT_FALSE(ended.first().first().toBool());
    EXPECT_FALSE(page.url().startsWith("qrc:")) << "a stopped load is not a failure to fall back from";
    EXPECT_FALSE(page.help->webViewObject()->page()->requestedUrl().toString().startsWith("qrc:"))
        << "a stopped load is not a failure to fall back from";
    EXPECT_TRUE(started.isEmpty()) << "no load follows the stop";
    EXPECT_FALSE(page.help->isIndicatorAnimating());
    page.clickBack();
    EXPECT_TRUE(testsupport::runUntil([&] { return page.root.presentedViewController() == nullptr; }, 5000));
    EXPECT_EQ(dismissed, 1);
    platform::NotificationCenter::defaultCenter().removeObserver(&token);
}

TEST(HelpPage, UnreachableOrForeignAddressesShowTheManual) {
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const QByteArray unreachable = QStringLiteral("http://127.0.0.1:%1/help.html").arg(closed.serverPort()).toUtf8();
    closed.close();
    for (const QByteArray& address : {unreachable, QByteArray("javascript:alert(1)"), QByteArray()}) {
        SCOPED_TRACE(address.constData());
        Page page(address);
        ASSERT_TRUE(testsupport::runUntil([&] { return page.url().startsWith("qrc:"); }, 30000))
            << page.url().toStdString();
        EXPECT_TRUE(page.url().endsWith("/help/manual.html"));
        ASSERT_TRUE(testsupport::runUntil([&] { return !page.help->isIndicatorAnimating(); }, 30000));
    }
}
