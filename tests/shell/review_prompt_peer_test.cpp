// The review prompt on an injected clock: which playbacks count, when the prompt shows, what its answers keep
// across restarts, the landscape hold that never reaches settings.dat, and the daily version check against a local
// HTTPS server whose certificate comes from a test CA.
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Alert.h"
#include "shell/RecommendReview.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <gtest/gtest.h>
#include <set>

using shell::RecommendReview;

namespace {

constexpr int64_t kDay = 86400;
// Seconds, like kDay. It is not 0, because a stored time of 0 reads as not set in these tests, and
// it stays below 2^31, so the int32_t casts in the version check keep the value.
constexpr int64_t kStart = 1900000000;

// The version page: answers GET /ksp_version.php with the text of answer.txt and logs each request's target.
const char* kServer = R"(
import http.server, ssl, sys
folder = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(folder + "/requests.log", "a") as f:
            f.write(self.path + "\n")
        body = open(folder + "/answer.txt", "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.HTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(folder + "/server.pem", folder + "/server.key")
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// Runs the page as a python3 child process inside its own temporary folder. Test and child share
// only files there: answer.txt goes in, requests.log comes out, and the port number arrives on the
// child's standard output.
class VersionServer {
public:
    // Every early return leaves port at 0, which the version test takes as its reason to skip
    // instead of fail.
    VersionServer() {
        const std::string d = dir.path().toStdString();
        // Makes a self-signed CA, then a server certificate signed by it. The client connects by
        // address, so the address must stand in subjectAltName as an IP entry for the host check
        // to pass.
        const std::string cmd =
            "cd '" + d +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA -keyout ca.key "
            "-out ca.pem 2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key "
            "-out server.csr 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req "
            "-in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem "
            "2>/dev/null";
        if (testsupport::runCommand(cmd) != 0) return;
        // The handler opens answer.txt on each GET, so the file has to exist before the first
        // request.
        setAnswer("0");
        QFile script(dir.filePath("server.py"));
        script.open(QIODevice::WriteOnly);
        script.write(kServer);
        script.close();
        // Python's error messages go to the test's own output, which leaves standard output to the
        // single line with the port.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("python3", {script.fileName(), dir.path()});
        if (!process.waitForStarted(10000)) return;
        // Waits for a whole line, not just some bytes. If the child exits or stays silent for 10
        // seconds the wait returns false, the line read below is empty and toInt() gives 0.
        while (!process.canReadLine() && process.waitForReadyRead(10000)) {
        }
        port = process.readLine().trimmed().toInt();
    }
    ~VersionServer() {
        // serve_forever() does not return by itself, so the child is killed, and it is waited for
        // so that it has ended before its folder is removed.
        process.kill();
        process.waitForFinished(5000);
    }
    // Opening for writing empties the old answer, and the file is closed on return. The server
    // reads it anew per request, so a new body needs no restart.
    void setAnswer(const QByteArray& body) {
        QFile f(dir.filePath("answer.txt"));
        f.open(QIODevice::WriteOnly);
        f.write(body);
    }
    // One entry per request, path and query together. The log is created by the first request, so
    // a file that cannot be opened counts as no requests.
    QStringList requests() {
        QFile f(dir.filePath("requests.log"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Replaces the process-wide default TLS configuration. The list is built from the system's
    // certificates each time, so passing false really drops the test CA again.
    void trustCA(bool on) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> cas = QSslConfiguration::systemCaCertificates();
        if (on) cas += QSslCertificate::fromPath(dir.filePath("ca.pem"));
        config.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    // Declared before process and therefore destroyed after it: the folder outlives the child that
    // works in it.
    QTemporaryDir dir;
    QProcess process;
    int port = 0;
};

class ReviewPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        iniPath = home.filePath("defaults.ini");
        platform::UserDefaults::resetForTesting(iniPath);
        ReadInformation();
        RecommendReview::resetForTesting();
        // The clock reads now at each call, so a test moves time just by changing the member. It
        // captures this, which is why TearDown has to replace it.
        RecommendReview::setClock([this] { return now; });
    }
    void TearDown() override {
        // Alerts left open are answered first, while the defaults still point at the temporary ini
        // file, so what the answer writes ends up there.
        for (platform::Alert* a : platform::Alert::visibleAlerts())
            a->dismissWithClickedButtonIndex(1, false);
        RecommendReview::resetForTesting();
        RecommendReview::setClock({});
        RecommendReview::setVersionCheckObserver({});
        platform::UserDefaults::resetForTesting();
    }
    // A key that was never written reads as 0; the tests use that as "not set".
    int64_t get(const char* key) { return platform::UserDefaults::standard().integerForKey(key); }
    void set(const char* key, int64_t v) { platform::UserDefaults::standard().setInteger(key, v); }
    // One finished playback. The flag and the time must be set first, because
    // updateConditionPlus() is what evaluates them.
    void play(float seconds, bool dts = false) {
        RecommendReview::setDTS(dts ? 1 : 0);
        RecommendReview::setPlayingTime(seconds);
        RecommendReview::updateConditionPlus();
    }
    // A state that is due: installed 20 days ago, wait of 5 days drawn, count g.
    void due(int64_t g) {
        set(RecommendReview::kInstallTime, now - 20 * kDay);
        set(RecommendReview::kRequiredTime, 5);
        set(RecommendReview::kGoodCount, g);
    }
    // Reads the defaults again from the same file and drops the prompt's state in memory, so only
    // what reached the file survives.
    void restart() {
        platform::UserDefaults::resetForTesting(iniPath);
        RecommendReview::resetForTesting();
    }

    testsupport::TempDocuments docs;
    QTemporaryDir home;
    QString iniPath;
    int64_t now = kStart;
};

} // namespace

TEST_F(ReviewPrompt, ShortAndDtsPlaybacksDoNotCount) {
    // One second short of the 600 that count further down.
    play(599);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 0);
    EXPECT_EQ(get(RecommendReview::kInstallTime), 0);
    // DTS counts one back, never below 0, never once answered.
    const struct { int64_t before, after; } cases[] = {{3, 2}, {0, 0}, {10000000, 10000000}, {20000000, 20000000}};
    for (const auto& c : cases) {
        set(RecommendReview::kGoodCount, c.before);
        // 4000 seconds would be long enough to count, so the DTS flag alone makes the difference
        // here.
        play(4000, true);
        EXPECT_EQ(get(RecommendReview::kGoodCount), c.after) << c.before;
    }
    // The DTS flag is used up by the playback it belongs to.
    set(RecommendReview::kGoodCount, 0);
    play(600);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 1);
}

TEST_F(ReviewPrompt, FirstCountedPlaybackDrawsAWaitOfOneToFifteenDays) {
    std::set<int64_t> seen;
    for (int i = 0; i < 60; ++i) {
        RecommendReview::resetCondition(0);
        set(RecommendReview::kInstallTime, 0);
        play(600);
        EXPECT_EQ(get(RecommendReview::kInstallTime), now);
        const int64_t r = get(RecommendReview::kRequiredTime);
        EXPECT_GE(r, 1);
        EXPECT_LE(r, 15);
        seen.insert(r);
        EXPECT_EQ(RecommendReview::current(), nullptr) << "never on the installation day";
    }
    // With 60 even draws from 15 values, three or fewer different results are practically
    // impossible, so the check does not fail by chance.
    EXPECT_GT(seen.size(), 3u) << "the wait is drawn, not fixed";
}

TEST_F(ReviewPrompt, ShowsWhenDueAfterFourAndDontAskAgainHoldsAcrossRestarts) {
    testsupport::ScreenFixture screen({platform::Idiom::Pad, 768, 1024, ""});
    // The wait is long over (20 days against 5), so only the count holds the prompt back. It is
    // compared before the playback is added: the first play sees 3 and leaves 4, the second sees 4
    // and shows.
    due(3);
    play(700);
    EXPECT_EQ(RecommendReview::current(), nullptr) << "3 before this playback: not yet";
    EXPECT_EQ(get(RecommendReview::kGoodCount), 4);
    play(700);
    ASSERT_NE(RecommendReview::current(), nullptr);
    platform::Alert* alert = RecommendReview::current()->alert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->numberOfButtons(), 3);
    EXPECT_EQ(alert->buttonTitleAtIndex(2), QStringLiteral("Don't ask again"));
    EXPECT_EQ(get(RecommendReview::kPopupTime), now);
    alert->dismissWithClickedButtonIndex(2);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 20000000);
    restart();
    EXPECT_EQ(get(RecommendReview::kGoodCount), 20000000);
    // More time alone must not bring the prompt back; the stored 20000000 is what keeps it away.
    now += 30 * kDay;
    play(700);
    EXPECT_EQ(RecommendReview::current(), nullptr);
}

TEST_F(ReviewPrompt, NotNowStartsTheCountingAgain) {
    testsupport::ScreenFixture screen({platform::Idiom::Pad, 768, 1024, ""});
    due(4);
    play(700);
    ASSERT_NE(RecommendReview::current(), nullptr);
    RecommendReview::current()->alert()->dismissWithClickedButtonIndex(1);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 0);
    EXPECT_EQ(get(RecommendReview::kRequiredTime), 0);
    play(700);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 1);
    // The wait is measured from the installation day: 20 days have passed and the smallest draw is
    // 1, which makes 21.
    EXPECT_GE(get(RecommendReview::kRequiredTime), 21) << "a new wait from today (day 20)";
}

// A phone held sideways keeps landscape while the prompt shows, without the setting ever carrying it.
TEST_F(ReviewPrompt, LandscapeHoldIsNeverSaved) {
    for (bool sideways : {true, false}) {
        SCOPED_TRACE(sideways ? "landscape" : "portrait");
        testsupport::ScreenFixture screen({platform::Idiom::Phone, sideways ? 667 : 375, sideways ? 375 : 667, ""});
        // The setting is off, so a true from stores::useLandscape() can only come from the hold.
        GetSettingValue()->useLandscape = 0;
        due(5);
        play(700);
        ASSERT_NE(RecommendReview::current(), nullptr);
        EXPECT_EQ(shell::stores::useLandscape(), sideways);
        EXPECT_EQ(GetSettingValue()->useLandscape, 0);
        // Entering the background now saves the settings: the hold is not in them.
        ASSERT_TRUE(WriteSettingValue());
        QFile f(QString::fromStdString(shell::settingsFilePath()));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray image = f.readAll();
        int32_t stored;
        // useLandscape is stored as four bytes at offset 56 of the file; memcpy reads them without
        // relying on alignment.
        std::memcpy(&stored, image.constData() + 56, 4);
        EXPECT_EQ(stored, 0);
        RecommendReview::current()->alert()->dismissWithClickedButtonIndex(0);
        EXPECT_FALSE(shell::stores::useLandscape());
        EXPECT_EQ(get(RecommendReview::kGoodCount), 10000000);
    }
}

TEST_F(ReviewPrompt, VersionCheckOncePerDayOverVerifiedHttps) {
    VersionServer server;
    if (server.port <= 0) GTEST_SKIP() << "no openssl or python3 for the version page";
    int answers = 0;
    // The observer also fires when a check fails, as the run without the test CA shows, so
    // checkOnce can wait for refused answers too. It refers to a local variable, and TearDown
    // removes it.
    RecommendReview::setVersionCheckObserver([&] { ++answers; });
    auto checkOnce = [&](const char* body) {
        server.setAnswer(body);
        // Taken before the playback, so an answer cannot slip in unnoticed between starting the
        // check and waiting for it.
        const int before = answers;
        play(700);
        return testsupport::runUntil([&] { return answers > before; }, 15000);
    };

    // No host configured: nothing is sent and nothing is recorded.
    set(RecommendReview::kGoodCount, 20000000);
    due(20000000);
    play(700);
    EXPECT_EQ(get(RecommendReview::kLastCheckTime), 0);

    platform::UserDefaults::standard().setString(RecommendReview::kVersionCheckHost,
                                                 QStringLiteral("127.0.0.1:%1").arg(server.port));
    server.trustCA(true);
    set(RecommendReview::kReviewCheckedVersion, 315);
    set(RecommendReview::kPopupTime, now - kDay);
    ASSERT_TRUE(checkOnce("315\n"));
    ASSERT_EQ(server.requests().size(), 1);
    const QUrlQuery q(QUrl(server.requests().at(0)).query());
    EXPECT_EQ(QUrl(server.requests().at(0)).path(), QStringLiteral("/ksp_version.php"));
    EXPECT_EQ(q.queryItemValue("reviewchecked"), "315");
    EXPECT_EQ(q.queryItemValue("install"), QString::number(static_cast<int32_t>(now - 20 * kDay)));
    // The request carries the count after its own playback: 20000000, then 20000001 from the play
    // without a host, then 20000002 from this one.
    EXPECT_EQ(q.queryItemValue("goodcount"), "20000002");
    EXPECT_EQ(q.queryItemValue("appversion"), "100");
    EXPECT_EQ(q.queryItemValue("popuptime"), QString::number(static_cast<int32_t>(now - kDay)));
    const int appId = q.queryItemValue("appid").toInt();
    EXPECT_GE(appId, 1);
    EXPECT_LE(appId, 10000);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 20000002) << "315 is not newer";

    // Within 24 hours: no second request. The check is stamped before its request leaves, so an unchanged stamp
    // means none left; the next day's check below is then the second request the server sees.
    const int64_t checkedAt = get(RecommendReview::kLastCheckTime);
    EXPECT_EQ(checkedAt, now);
    // 23 hours after the check is still too early; the 2 hours added below make it 25, and the
    // next check is due.
    now += 23 * 3600;
    play(700);
    EXPECT_EQ(get(RecommendReview::kLastCheckTime), checkedAt);

    // A body of 1024 bytes or more is ignored.
    now += 2 * 3600;
    // 3 + 1997 makes 2000 bytes. The body starts with 999, which would count as newer than 315, so
    // an unchanged 315 shows that it was dropped for its length.
    ASSERT_TRUE(checkOnce(QByteArray("999").append(QByteArray(1997, ' ')).constData()));
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(get(RecommendReview::kReviewCheckedVersion), 315);

    // A server the CA does not vouch for is not believed.
    now += kDay;
    server.trustCA(false);
    ASSERT_TRUE(checkOnce("999"));
    EXPECT_EQ(get(RecommendReview::kReviewCheckedVersion), 315);
    server.trustCA(true);

    // A newer version starts the counting anew.
    now += kDay;
    // The leading number is used although text follows it. The answer arrives after the playback
    // has been counted, so the reset to 0 has the last word.
    ASSERT_TRUE(checkOnce("316 new"));
    EXPECT_EQ(get(RecommendReview::kReviewCheckedVersion), 316);
    EXPECT_EQ(get(RecommendReview::kGoodCount), 0);
    EXPECT_EQ(get(RecommendReview::kRequiredTime), 0);
}
