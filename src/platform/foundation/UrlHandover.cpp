#include "platform/foundation/UrlHandover.h"

#include "platform/foundation/FileNames.h"

#include "platform/foundation/Paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

// Wire form: each URL as one UTF-8 line ending in "\n", then an empty line; the receiver answers "OK\n" once it has
// taken them, so the sender can exit knowing they arrived.

namespace platform {

QString UrlHandover::defaultName() {
    const QByteArray forced = qgetenv("KESTREL_HANDOVER_NAME");
    if (!forced.isEmpty()) return QString::fromLocal8Bit(forced);
    // One running instance per user, display and Documents root: two displays (or two libraries) of the same user
    // each get their own. Only the display's name is read, so handing over needs no display connection.
    QByteArray display = qgetenv("WAYLAND_DISPLAY");
    if (display.isEmpty()) display = qgetenv("DISPLAY");
    const QByteArray scope = display + '\n' + QByteArray::fromStdString(documentsPath());
    const QString tag = QString::fromLatin1(QCryptographicHash::hash(scope, QCryptographicHash::Sha1).toHex().left(12));
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QString::fromLocal8Bit(runtime) + QStringLiteral("/kestrel-%1.sock").arg(tag);
    return QStringLiteral("kestrel-%1-%2").arg(geteuid()).arg(tag);
}

QStringList UrlHandover::urlsFromArguments(const QStringList& arguments) {
    QStringList urls;
    bool optionsDone = false;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments.at(i);
        if (!optionsDone && arg == QLatin1String("--")) {
            optionsDone = true;
            continue;
        }
        if (!optionsDone && arg.startsWith(QLatin1Char('-'))) continue;
        if (arg.isEmpty()) continue;
        // A plain path (no "scheme:" in front) names a local file, relative to where the command was given.
        static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
        if (scheme.match(arg).hasMatch())
            urls << arg;
        else if (const QString path = QFileInfo(arg).absoluteFilePath(); hasEscapedBytes(path))
            // A name that is not UTF-8: its own bytes, percent-encoded (QUrl would replace them).
            urls << QStringLiteral("file://") + QString::fromLatin1(fileNameBytes(path).toPercentEncoding("/"));
        else
            urls << QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    }
    return urls;
}

bool UrlHandover::sendToRunningInstance(const QStringList& urls, const QString& name, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray payload;
    for (const QString& url : urls) {
        QByteArray line = url.toUtf8();
        line.replace('\n', ' ').replace('\r', ' ');
        payload += line + '\n';
    }
    payload += '\n';
    socket.write(payload);
    // The running instance may be slow to answer: a busy machine, a keyring prompt holding its window, a stop in a
    // debugger. Its end of the socket stays open for as long as it lives, and once awake it takes what was written,
    // so opening the URLs here as well would play them twice. Only an end closed without "OK" means not taken.
    QElapsedTimer clock;
    clock.start();
    bool told = false;
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (socket.state() != QLocalSocket::ConnectedState) {
            reply += socket.readAll();
            if (reply.contains('\n')) break;
            return false;
        }
        const int slice = std::max(1, std::min(timeoutMs, 500));
        if (socket.bytesToWrite() > 0)
            socket.waitForBytesWritten(slice);
        else if (socket.waitForReadyRead(slice))
            reply += socket.readAll();
        if (!told && clock.elapsed() >= timeoutMs && !reply.contains('\n')) {
            std::fprintf(stderr, "Waiting for the running Kestrel to take the URL(s)\n");
            told = true;
        }
    }
    socket.disconnectFromServer();
    return reply.startsWith("OK");
}

UrlHandover::UrlHandover(const QString& name, QObject* parent) : QObject(parent), m_name(name) {}

UrlHandover::~UrlHandover() {
    if (m_server) m_server->close();
}

bool UrlHandover::isListening() const {
    return m_server && m_server->isListening();
}

bool UrlHandover::listen() {
    if (isListening()) return true;
    if (!m_server) {
        m_server = new QLocalServer(this);
        // Only this user may connect.
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = m_server->nextPendingConnection())
                accept(s);
        });
    }
    // Someone answers: another instance runs. Nobody answers: a crashed instance may have left its socket behind.
    // (Listening with access options replaces an existing socket file, so this has to be asked first.)
    {
        QLocalSocket probe;
        probe.connectToServer(m_name);
        if (probe.waitForConnected(500)) {
            probe.abort();
            return false;
        }
    }
    QLocalServer::removeServer(m_name);
    return m_server->listen(m_name);
}

void UrlHandover::accept(QLocalSocket* socket) {
    // Take URLs only from our own user: the socket's permissions say so already, the peer's credentials confirm it.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    const int fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
        std::fprintf(stderr, "URL hand-over refused from another user\n");
        socket->abort();
        socket->deleteLater();
        return;
    }
    m_clients.removeAll(nullptr);
    while (m_clients.size() >= kMaxConnections) {
        QLocalSocket* oldest = m_clients.takeFirst();
        oldest->abort();
        oldest->deleteLater();
    }
    m_clients.append(socket);
    // Qt buffers no more than one line's worth, so a peer that never ends its line holds no more than that.
    socket->setReadBufferSize(kMaxUrlBytes + 2);
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket); });
    QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    if (socket->bytesAvailable() > 0) readLines(socket);
}

int UrlHandover::connectionCount() const {
    int n = 0;
    for (const QPointer<QLocalSocket>& s : m_clients)
        if (s && s->state() == QLocalSocket::ConnectedState) ++n;
    return n;
}

void UrlHandover::readLines(QLocalSocket* socket) {
    QPointer<QLocalSocket> guard(socket);
    while (guard && socket->bytesAvailable() > 0) {
        if (!socket->canReadLine()) {
            // An over-long line is dropped as it comes, up to its end.
            if (socket->bytesAvailable() >= kMaxUrlBytes + 2) {
                socket->setProperty("kestrelDropLine", true);
                socket->readAll();
            }
            return;
        }
        QByteArray line = socket->readLine();
        if (socket->property("kestrelDropLine").toBool() || line.size() > kMaxUrlBytes + 2) {
            socket->setProperty("kestrelDropLine", false);
            continue;
        }
        line.chop(1);
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) {
            socket->write("OK\n");
            socket->flush();
            socket->disconnectFromServer();
            return;
        }
        emit urlReceived(QString::fromUtf8(line));
    }
}

} // namespace platform
