// Handed-over URLs: the product-scheme parser, which test claims a URL, the INBOX move, and the local channel.
#include "platform/foundation/UrlHandover.h"
#include "shell/HandedOverURL.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUuid>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using shell::HandOverKind;

namespace {

struct ParseCase {
    const char* url;
    const char* media; // nullptr: no play request
    const char* sub1;
    const char* sub2;
};

QString opt(const std::optional<QString>& s) {
    return s ? *s : QStringLiteral("<none>");
}

} // namespace

TEST(ProductUrl, ParsesMediaAndSubtitles) {
    const ParseCase cases[] = {
        {"kestrel://?url=http://h/a.mkv&subtitle=http://h/a.srt&subtitle_aux=http://h/a.ass", "http://h/a.mkv",
         "http://h/a.srt", "http://h/a.ass"},
        {"kestrel://?url=http://h/a.mkv&subtitle=http://h/a.srt", "http://h/a.mkv", "http://h/a.srt", nullptr},
        {"kestrel://?url=http://h/a.mkv", "http://h/a.mkv", nullptr, nullptr},
        // No "?url=": host and path after "://", no subtitles.
        {"kestrel://host/path/b.mp4", "host/path/b.mp4", nullptr, nullptr},
        {"kestrel:/x.mp4", "x.mp4", nullptr, nullptr},
        {"kestrel:nothing", "kestrel:nothing", nullptr, nullptr},
        // Percent escapes are removed as UTF-8 before parsing.
        {"kestrel://?url=http%3A%2F%2Fh%2F%C3%A9t%C3%A9.mkv%26subtitle%3Ds.srt", "http://h/été.mkv", "s.srt", nullptr},
        // Not valid UTF-8 after decoding: the string is used as it stands.
        {"kestrel://?url=a%FF.mkv", "a%FF.mkv", nullptr, nullptr},
        // Nothing to play.
        {"kestrel://", nullptr, nullptr, nullptr},
        {"kestrel://?url=", nullptr, nullptr, nullptr},
        {"kestrel://ftp:/", nullptr, nullptr, nullptr},
        // Keys out of order or overlapping never run backwards.
        {"kestrel://?url=subtitle=x.srt", nullptr, nullptr, nullptr},
        {"kestrel://a?subtitle=s.srt?url=m.mkv", "m.mkv", nullptr, nullptr},
        {"kestrel://?url=m.mkv&subtitle=subtitle_aux=z", "m.mkv", nullptr, "z"},
        {"kestrel://?url=m.mkv&subtitle_aux=z", "m.mkv&subtitle_aux=z", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = shell::parseProductURL(QString::fromUtf8(c.url));
        if (!c.media) {
            EXPECT_FALSE(r.has_value()) << r->media.toStdString();
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->media, QString::fromUtf8(c.media));
        EXPECT_EQ(opt(r->sub1), c.sub1 ? QString::fromUtf8(c.sub1) : QStringLiteral("<none>"));
        EXPECT_EQ(opt(r->sub2), c.sub2 ? QString::fromUtf8(c.sub2) : QStringLiteral("<none>"));
    }
}

TEST(HandOver, ClassifiesByWholeScheme) {
    struct {
        const char* url;
        const char* key;
        HandOverKind kind;
    } cases[] = {
        {"file:///home/u/Videos/a.mkv", "", HandOverKind::PlayFile},
        // Only Kestrel's own Documents has the Inbox; a user's folder of that name holds files to play.
        {"file:///home/u/.local/share/kestrel/Documents/Inbox/a.mkv", "", HandOverKind::Other},
        {"file:///home/u/.local/share/kestrel/Documents/Inbox/../Movies/a.mkv", "", HandOverKind::PlayFile},
        {"file:///home/u/.local/share/kestrel/Documents/INBOX/a.mkv", "", HandOverKind::PlayFile},
        {"file:///home/u/Documents/Inbox/holiday.mkv", "", HandOverKind::PlayFile},
        {"file:///home/u/documents/inbox/holiday.mkv", "", HandOverKind::PlayFile},
        {"KESTREL://?url=x", "", HandOverKind::ProductScheme},
        {"kestrel://?url=x", "abc123", HandOverKind::ProductScheme},
        // An empty Dropbox key claims nothing.
        {"db-://x", "", HandOverKind::Other},
        {"db-abc123://1/connect", "abc123", HandOverKind::DropboxRedirect},
        {"db-abc1234://1/connect", "abc123", HandOverKind::Other},
        {"com.googleusercontent.apps.42-x:/oauth", "", HandOverKind::GoogleRedirect},
        // Loose matches of the old form no longer count.
        {"notkestrel://?url=x", "", HandOverKind::Other},
        {"kestrelx://?url=x", "", HandOverKind::Other},
        {"fileserver://a/b", "", HandOverKind::Other},
        // Network addresses the player reads play bare; others (and addresses without a host) do not.
        {"https://example.org/a.mkv", "", HandOverKind::PlayAddress},
        {"HTTP://example.org/a.mkv", "", HandOverKind::PlayAddress},
        {"rtsp://10.0.0.2:8554/live", "", HandOverKind::PlayAddress},
        {"ftp://u:p%40ss@10.0.0.2/a.mkv", "", HandOverKind::PlayAddress},
        {"smb://nas/share/a.mkv", "", HandOverKind::PlayAddress},
        {"sftp://nas/a.mkv", "", HandOverKind::PlayAddress},
        {"http:a.mkv", "", HandOverKind::Other},
        {"gopher://example.org/a.mkv", "", HandOverKind::Other},
    };
    const QString root = QStringLiteral("/home/u/.local/share/kestrel/Documents");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(shell::classifyHandedOverURL(QUrl(QString::fromUtf8(c.url)), QString::fromUtf8(c.key), root), c.kind);
    }
}

TEST(HandOver, InboxKeepsOnlyTheLastComponentAndNeverOverwrites) {
    testsupport::TempDocuments docs;
    const QString root = QString::fromStdString(docs.path());
    QTemporaryDir outside;
    auto make = [&](const QString& name, const QByteArray& bytes) {
        const QString p = outside.filePath(name);
        QDir().mkpath(QFileInfo(p).path());
        QFile f(p);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return p;
    };

    const QString a = make(QStringLiteral("Inbox/clip.mkv"), "first");
    const QString dest = shell::moveIntoInbox(QUrl::fromLocalFile(a), root);
    EXPECT_EQ(dest, root + "/INBOX/clip.mkv");
    EXPECT_FALSE(QFile::exists(a));

    // A second file of the same name leaves both as they were.
    const QString b = make(QStringLiteral("Other/clip.mkv"), "second");
    EXPECT_TRUE(shell::moveIntoInbox(QUrl::fromLocalFile(b), root).isEmpty());
    QFile kept(root + "/INBOX/clip.mkv");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("first"));
    QFile src(b);
    ASSERT_TRUE(src.open(QIODevice::ReadOnly));
    EXPECT_EQ(src.readAll(), QByteArray("second"));

    // Names that are not plain names go nowhere; non-file URLs fetch nothing.
    EXPECT_TRUE(shell::inboxItemName(QUrl(QStringLiteral("file:///tmp/.."))).isEmpty());
    EXPECT_TRUE(shell::inboxItemName(QUrl(QStringLiteral("http://h/a%2F.."))).isEmpty());
    EXPECT_TRUE(shell::inboxItemName(QUrl(QStringLiteral("http://h/"))).isEmpty());
    EXPECT_EQ(shell::inboxItemName(QUrl(QStringLiteral("http://h/dir/n%20a.txt"))), QStringLiteral("n a.txt"));
    EXPECT_TRUE(shell::moveIntoInbox(QUrl(QStringLiteral("http://127.0.0.1:9/a.txt")), root).isEmpty());
    EXPECT_FALSE(QFile::exists(root + "/INBOX/a.txt"));
    EXPECT_EQ(QDir(root + "/INBOX").entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
              QStringList{QStringLiteral("clip.mkv")});
}

TEST(HandOverChannel, SecondInstanceHandsItsUrlsToTheFirst) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("handover.sock"));
    platform::UrlHandover first(name);
    ASSERT_TRUE(first.listen());
    QStringList got;
    QObject::connect(&first, &platform::UrlHandover::urlReceived, [&](const QString& u) { got << u; });

    platform::UrlHandover second(name);
    EXPECT_FALSE(second.listen()); // one instance only

    const QStringList sent{QStringLiteral("kestrel://?url=http://h/a.mkv&subtitle=s.srt"),
                           QStringLiteral("file:///tmp/é x.mkv"), QString(QByteArray(100 * 1024, 'x'))};
    std::atomic<int> ok{-1};
    std::thread sender([&] { ok = platform::UrlHandover::sendToRunningInstance(sent, name) ? 1 : 0; });
    EXPECT_TRUE(testsupport::runUntil([&] { return ok.load() >= 0; }, 10000));
    sender.join();
    EXPECT_EQ(ok.load(), 1);
    // The over-long line is dropped; the others arrive in order.
    EXPECT_EQ(got, (QStringList{sent[0], sent[1]}));
}

TEST(HandOverChannel, AFloodOfIdleConnectionsIsCappedAndASenderStillGetsThrough) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("flood.sock"));
    platform::UrlHandover h(name);
    ASSERT_TRUE(h.listen());
    QStringList got;
    QObject::connect(&h, &platform::UrlHandover::urlReceived, [&](const QString& u) { got << u; });

    // Connections that send most of a line and then wait.
    const int floodSize = 50, cap = platform::UrlHandover::kMaxConnections;
    std::vector<std::unique_ptr<QLocalSocket>> flood;
    for (int i = 0; i < floodSize; ++i) {
        auto s = std::make_unique<QLocalSocket>();
        s->connectToServer(name);
        ASSERT_TRUE(s->waitForConnected(2000));
        s->write(QByteArray(60 * 1024, 'x'));
        flood.push_back(std::move(s));
    }
    auto closed = [&] {
        int n = 0;
        for (const auto& s : flood)
            n += s->state() == QLocalSocket::UnconnectedState;
        return n;
    };
    EXPECT_TRUE(testsupport::runUntil([&] { return closed() >= floodSize - cap; }, 10000)) << closed();
    EXPECT_LE(h.connectionCount(), cap);

    std::atomic<int> ok{-1};
    std::thread sender(
        [&] { ok = platform::UrlHandover::sendToRunningInstance({QStringLiteral("file:///a.mkv")}, name) ? 1 : 0; });
    EXPECT_TRUE(testsupport::runUntil([&] { return ok.load() >= 0; }, 10000));
    sender.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(got, QStringList{QStringLiteral("file:///a.mkv")});
}

TEST(HandOverChannel, AReceiverSlowToAnswerIsWaitedForAndOneThatHangsUpIsNot) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("slow.sock"));
    platform::UrlHandover h(name);
    ASSERT_TRUE(h.listen());
    QStringList got;
    QObject::connect(&h, &platform::UrlHandover::urlReceived, [&](const QString& u) { got << u; });
    // The receiver's thread is held for several of the sender's time-outs before it looks at the connection.
    std::atomic<int> ok{-1};
    std::thread sender([&] {
        ok = platform::UrlHandover::sendToRunningInstance({QStringLiteral("file:///a.mkv")}, name, 100) ? 1 : 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_TRUE(testsupport::runUntil([&] { return ok.load() >= 0; }, 10000));
    sender.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(got, QStringList{QStringLiteral("file:///a.mkv")});

    // One that closes the connection without its "OK" has not taken the URLs.
    QLocalServer rude;
    const QString rudeName = dir.filePath(QStringLiteral("rude.sock"));
    ASSERT_TRUE(rude.listen(rudeName));
    QObject::connect(&rude, &QLocalServer::newConnection, [&] {
        while (QLocalSocket* s = rude.nextPendingConnection()) {
            s->abort();
            s->deleteLater();
        }
    });
    ok = -1;
    std::thread refused([&] {
        ok = platform::UrlHandover::sendToRunningInstance({QStringLiteral("file:///a.mkv")}, rudeName, 100) ? 1 : 0;
    });
    EXPECT_TRUE(testsupport::runUntil([&] { return ok.load() >= 0; }, 10000));
    refused.join();
    EXPECT_EQ(ok.load(), 0);
}

TEST(HandOverChannel, StaleSocketIsReplacedOnlyWhenOursAndNobodyMeansNotSent) {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("stale.sock"));
    EXPECT_FALSE(platform::UrlHandover::sendToRunningInstance({QStringLiteral("x")}, name, 300));
    {
        QFile stale(name); // a leftover file where the socket should be
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    platform::UrlHandover h(name);
    EXPECT_TRUE(h.listen());

    // A leftover of another user is theirs: it is neither removed nor listened over.
    if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to make";
    const QString theirs = dir.filePath(QStringLiteral("theirs.sock"));
    {
        QFile stale(theirs);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("theirs");
    }
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 47123, 47123), 0);
    platform::UrlHandover other(theirs);
    EXPECT_FALSE(other.listen());
    QFile kept(theirs);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("theirs"));
}

// Without a runtime folder, starts at the same moment agree on one name, whether they find no link to the socket's
// folder yet or one left from before the temporary folder was emptied: each round releases several processes at once.
TEST(HandOverChannel, StartsAtTheSameMomentAgreeOnOneName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const char* const vars[] = {"XDG_RUNTIME_DIR", "KESTREL_HANDOVER_NAME", "XDG_CACHE_HOME", "TMPDIR"};
    std::vector<QByteArray> saved;
    for (const char* v : vars)
        saved.push_back(qgetenv(v));
    const auto restore = qScopeGuard([&] {
        for (size_t i = 0; i < saved.size(); ++i)
            saved[i].isNull() ? qunsetenv(vars[i]) : qputenv(vars[i], saved[i]);
    });
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("KESTREL_HANDOVER_NAME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(dir.filePath(QStringLiteral("cache"))));
    const QString temp = dir.filePath(QStringLiteral("tmp"));
    QDir().mkpath(temp);
    qputenv("TMPDIR", QFile::encodeName(temp));
    constexpr int kStarts = 6;
    for (int round = 0; round < 50; ++round) {
        // Every other round the link names a folder that is gone.
        QDir(temp).removeRecursively();
        QDir().mkpath(temp);
        if (round % 2) QDir(dir.filePath(QStringLiteral("cache"))).removeRecursively();
        int go[2], names[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(names), 0);
        std::vector<pid_t> starts;
        for (int i = 0; i < kStarts; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(go[1]);
                char c;
                while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
                }
                const QByteArray name = QFile::encodeName(platform::UrlHandover::defaultName()) + '\n';
                _exit(::write(names[1], name.constData(), name.size()) == name.size() ? 0 : 1);
            }
            starts.push_back(pid);
        }
        ::close(go[0]);
        ::close(names[1]);
        ::close(go[1]); // all go at once
        QByteArray heard;
        char buf[4096];
        for (ssize_t n; (n = ::read(names[0], buf, sizeof buf)) != 0;)
            if (n > 0) heard.append(buf, static_cast<int>(n));
        ::close(names[0]);
        for (const pid_t pid : starts)
            ::waitpid(pid, nullptr, 0);
        const QList<QByteArray> got = heard.split('\n').mid(0, kStarts);
        ASSERT_EQ(got.size(), kStarts) << heard.toStdString();
        for (const QByteArray& name : got)
            ASSERT_EQ(name.toStdString(), got[0].toStdString()) << "round " << round << ":\n" << heard.toStdString();
        // No start leaves a folder of its own beside the one named.
        EXPECT_EQ(QDir(temp).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1) << "round " << round;
    }
}

TEST(HandOverChannel, ArgumentsSkipOptionsAndPathsBecomeFileUrls) {
    const QString here = QDir::currentPath();
    EXPECT_EQ(platform::UrlHandover::urlsFromArguments(
                  {"kestrel", "-platform", "kestrel://?url=a", "/tmp/a b.mkv", "--", "-odd.mkv"}),
              (QStringList{"kestrel://?url=a", "file:///tmp/a%20b.mkv",
                           QUrl::fromLocalFile(here + "/-odd.mkv").toString(QUrl::FullyEncoded)}));
}
