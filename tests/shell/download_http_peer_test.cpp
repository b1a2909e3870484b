// download_http_file against a real HTTP server (Python's http.server) on a free loopback port.
#include "shell/NetworkUtil.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kUntouched = 0xdeadbeef;

// One fixture server for the run; killed at the end.
class FixtureServer {
public:
    explicit FixtureServer(const QStringList& extraArgs = {}) {
        const char* source = std::getenv("KESTREL_SOURCE_DIR");
        QString script = QString::fromUtf8(source ? source : ".") + "/tests/support/http_fixture_server.py";
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start("python3", QStringList{script} + extraArgs);
        if (!m_process.waitForStarted(60000)) return;
        while (!m_process.canReadLine() && m_process.waitForReadyRead(60000)) {  // a busy machine starts Python slowly
        }
        m_port = m_process.readLine().trimmed().toInt();
    }
    ~FixtureServer() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    int port() const { return m_port; }

private:
    QProcess m_process;
    int m_port = 0;
};

struct Result {
    std::unique_ptr<unsigned char, decltype(&std::free)> buffer{nullptr, &std::free};
    uint32_t length = kUntouched;
    qint64 elapsedMs = 0;
    std::string text() const {
        return buffer ? std::string(reinterpret_cast<const char*>(buffer.get()), length) : std::string();
    }
};

Result fetch(const std::string& url, int32_t limitMs) {
    Result r;
    QElapsedTimer timer;
    timer.start();
    r.buffer.reset(download_http_file(url.c_str(), &r.length, limitMs));
    r.elapsedMs = timer.elapsed();
    return r;
}

class DownloadHttpFile : public testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new FixtureServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_GT(s_server->port(), 0) << "the fixture server did not start"; }
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(s_server->port()) + path;
    }
    // The requests the server has had, asked by curl.
    static size_t requestCount() {
        std::string out;
        if (testsupport::runCommand("curl -sS --max-time 60 " + url("/requests"), &out) != 0) return ~size_t(0);
        return std::stoul(out);
    }
    static FixtureServer* s_server;
};
FixtureServer* DownloadHttpFile::s_server = nullptr;

} // namespace

TEST_F(DownloadHttpFile, BodyArrives) {
    Result r = fetch(url("/body"), 3000);
    ASSERT_TRUE(r.buffer);
    EXPECT_EQ(r.text(), "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
    // Redirects between web addresses are followed.
    Result moved = fetch(url("/redirect?to=/body"), 3000);
    ASSERT_TRUE(moved.buffer);
    EXPECT_EQ(moved.length, r.length);
}

TEST_F(DownloadHttpFile, NothingUsableGivesNullAndLeavesTheLength) {
    const char* paths[] = {"/empty", "/missing", "/error", "/nothing-here"};
    for (const char* path : paths) {
        Result r = fetch(url(path), 3000);
        EXPECT_FALSE(r.buffer) << path;
        EXPECT_EQ(r.length, kUntouched) << path;
    }
}

// The reply comes only after two minutes: a call that waited for it would hand it back.
TEST_F(DownloadHttpFile, GivesUpAtTheTimeLimit) {
    Result r = fetch(url("/slow/120000"), 1000);
    EXPECT_FALSE(r.buffer) << "the call waited for the reply";
    EXPECT_EQ(r.length, kUntouched);
    EXPECT_GE(r.elapsedMs, 900) << "the call gave up before its time limit";
    // A reply inside the limit still arrives.
    Result inTime = fetch(url("/slow/200"), 3000);
    EXPECT_EQ(inTime.text(), "late body");
}

TEST_F(DownloadHttpFile, LimitsBelowOneStepDoNotWait) {
    for (int32_t limit : {99, 50, 0, -5}) {
        const size_t before = requestCount();
        Result r = fetch(url("/body"), limit);
        EXPECT_FALSE(r.buffer) << limit;
        EXPECT_EQ(r.length, kUntouched) << limit;
        EXPECT_EQ(requestCount(), before) << limit << ": nothing is asked for";
    }
    Result oneStep = fetch(url("/body"), 100);
    EXPECT_TRUE(oneStep.buffer) << "100 ms is one step";
}

TEST_F(DownloadHttpFile, BodiesOverTheCapAreRefused) {
    const std::string cap = std::to_string(kDownloadHttpFileMaxBytes);
    const std::string over = std::to_string(kDownloadHttpFileMaxBytes + 1);
    Result atCap = fetch(url("/big/" + cap), 10000);
    ASSERT_TRUE(atCap.buffer);
    EXPECT_EQ(atCap.length, kDownloadHttpFileMaxBytes);
    for (const std::string& path : {"/big/" + over, "/bigchunked/" + over}) {
        Result r = fetch(url(path), 10000);
        EXPECT_FALSE(r.buffer) << path;
        EXPECT_EQ(r.length, kUntouched) << path;
    }
}

TEST_F(DownloadHttpFile, OnlyWebSchemesEvenAfterARedirect) {
    QTemporaryDir dir;
    std::string secret = dir.path().toStdString() + "/secret.txt";
    ASSERT_EQ(testsupport::runCommand("printf 'local file' > '" + secret + "'"), 0);
    for (const std::string& target : {"file://" + secret, std::string("file:///etc/passwd")}) {
        Result r = fetch(url("/redirect?to=" + target), 3000);
        EXPECT_FALSE(r.buffer) << target;
        EXPECT_EQ(r.length, kUntouched) << target;
        EXPECT_FALSE(fetch(target, 3000).buffer) << target;
    }
    EXPECT_FALSE(fetch("ftp://127.0.0.1:" + std::to_string(s_server->port()) + "/body", 1000).buffer);
}

TEST_F(DownloadHttpFile, EscapesOnlyWhatAUrlCannotHold) {
    // A space, UTF-8 letters and a stray "%" get escaped; an existing escape and the query stay as they are.
    Result r = fetch(url("/echo/a b/caf\xc3\xa9/%20x%2Fy?q=1&r=%zz&s=[1]"), 3000);
    EXPECT_EQ(r.text(), "/echo/a%20b/caf%C3%A9/%20x%2Fy?q=1&r=%25zz&s=[1]");
}

TEST(DownloadHttpFileTls, UnverifiedCertificateIsRefused) {
    QTemporaryDir dir;
    std::string cert = dir.path().toStdString() + "/cert.pem", key = dir.path().toStdString() + "/key.pem";
    int rc = testsupport::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                                     key + "' -out '" + cert + "' 2>/dev/null");
    if (rc != 0) GTEST_SKIP() << "openssl could not make a certificate";
    FixtureServer server({"--tls", QString::fromStdString(cert), QString::fromStdString(key)});
    ASSERT_GT(server.port(), 0);
    Result r = fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/body", 3000);
    EXPECT_FALSE(r.buffer);
    EXPECT_EQ(r.length, kUntouched);
}
